// The SQL of every schema version. A published version is never edited: a schema change
// is a new version at the end.
#include "db/migrations/migrations.hpp"

namespace dumvel::db::migrations {
namespace {

// Holds the SQLite scripts that build the database step by step and hands them out by version
// number. The scripts stand in kScripts in version order, and sql_of turns a version into an array
// position. Later scripts alter, rebuild or drop what earlier ones created, so they have to run in
// ascending order. Several use ALTER TABLE ADD COLUMN, which fails when the column is already
// there, so a script that has been applied must not run again. Case-owned rows hang on cases(id)
// with ON DELETE CASCADE, which SQLite honours only on connections where foreign key enforcement
// is switched on.
constexpr const char* kV1InitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (kind, name)
);
CREATE TABLE IF NOT EXISTS clients (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  note TEXT
);
CREATE TABLE IF NOT EXISTS cases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  number TEXT NOT NULL,
  client TEXT NOT NULL,
  client_phone TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  court TEXT NOT NULL DEFAULT '',
  judge TEXT NOT NULL DEFAULT '',
  opponent TEXT,
  opponent_lawyer TEXT,
  deadline TEXT,
  deadline_note TEXT,
  priority TEXT NOT NULL DEFAULT 'medium',
  created TEXT NOT NULL,
  fee TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT '',
  size TEXT NOT NULL DEFAULT '',
  uploaded TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  path TEXT
);
CREATE TABLE IF NOT EXISTS reminders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  date TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'medium'
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  date TEXT NOT NULL,
  time TEXT,
  description TEXT
);
CREATE TABLE IF NOT EXISTS hearings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  date TEXT NOT NULL,
  time TEXT,
  location TEXT NOT NULL DEFAULT '',
  note TEXT
);
CREATE INDEX IF NOT EXISTS idx_documents_case ON documents(case_id);
CREATE INDEX IF NOT EXISTS idx_reminders_case ON reminders(case_id);
CREATE INDEX IF NOT EXISTS idx_events_case ON events(case_id);
CREATE INDEX IF NOT EXISTS idx_hearings_case ON hearings(case_id);
)sql";

// Needs documents and cases from version 1, because it fills file_categories from the categories
// already in use. A document with category 'Claims' in a case of type 'Civil' yields the pair
// ('Civil', 'Claims'); documents with an empty category add nothing. DISTINCT and OR IGNORE
// together keep repeated pairs from breaking the UNIQUE constraint. Hidden categories are stored
// per case by name, not by id, so no foreign key links them to file_categories.
constexpr const char* kV2FileCategories = R"sql(
CREATE TABLE IF NOT EXISTS file_categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_type TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (case_type, name)
);
CREATE INDEX IF NOT EXISTS idx_file_categories_type ON file_categories(case_type);
CREATE TABLE IF NOT EXISTS case_hidden_file_categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  UNIQUE (case_id, name)
);
CREATE INDEX IF NOT EXISTS idx_hidden_fc_case ON case_hidden_file_categories(case_id);
INSERT OR IGNORE INTO file_categories (case_type, name)
  SELECT DISTINCT c.type, d.category FROM documents d JOIN cases c ON c.id = d.case_id
  WHERE d.category <> '';
)sql";

// The counter is unique per index_code and year, not per case type. Four of the seeded types map
// to '2', so they share one counter row in a given year, while '1' and '2а' have their own.
// index_code is TEXT because a code may contain a letter. OR IGNORE leaves an existing mapping for
// a case type as it is.
constexpr const char* kV3CaseNumber = R"sql(
CREATE TABLE IF NOT EXISTS case_type_index_map (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_type TEXT NOT NULL UNIQUE,
  index_code TEXT NOT NULL
);
INSERT OR IGNORE INTO case_type_index_map (case_type, index_code) VALUES
  ('Гражданское', '2'),
  ('Уголовное', '1'),
  ('Административное', '2а'),
  ('Арбитражное', '2'),
  ('Трудовое', '2'),
  ('Наследственное', '2');
CREATE TABLE IF NOT EXISTS case_number_seq (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  index_code TEXT NOT NULL,
  year INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  UNIQUE (index_code, year)
);
)sql";

// Retired: its objects were removed before release; nothing of it stays in the schema.
constexpr const char* kRetired = "-- retired\n";

// UNIQUE (case_id) limits a case to one source, and deleting that source removes its proposals
// too. The dedup index covers pending rows alone: two pending proposals with the same source, kind
// and key collide, but once the first one leaves 'pending' the same key can be inserted again.
// Changing the text of that state therefore means changing the index as well. datetime('now')
// gives UTC, and SQLite requires the parentheses around an expression used as a default.
constexpr const char* kV5Sync = R"sql(
CREATE TABLE IF NOT EXISTS case_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  provider TEXT NOT NULL DEFAULT 'gas_pravosudie',
  card_url TEXT,
  court_code TEXT NOT NULL DEFAULT '',
  external_number TEXT NOT NULL DEFAULT '',
  uid TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT '',
  last_message TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT,
  snapshot TEXT,
  UNIQUE (case_id)
);
CREATE INDEX IF NOT EXISTS idx_case_sources_case ON case_sources(case_id);
CREATE TABLE IF NOT EXISTS sync_proposals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  source_id INTEGER NOT NULL REFERENCES case_sources(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  dedup_key TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_proposals_case ON sync_proposals(case_id);
CREATE INDEX IF NOT EXISTS idx_sync_proposals_state ON sync_proposals(state);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_proposals_dedup ON sync_proposals(source_id, kind, dedup_key)
  WHERE state = 'pending';
CREATE TABLE IF NOT EXISTS judicial_acts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  date TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  discovered_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (case_id, url)
);
CREATE INDEX IF NOT EXISTS idx_judicial_acts_case ON judicial_acts(case_id);
)sql";

// Version 13 drops these three tables again. The script keeps its place so that the versions after
// it keep their numbers, and a database built from the start creates the tables here and loses
// them there.
constexpr const char* kV6Billing = R"sql(
CREATE TABLE IF NOT EXISTS billing_rates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  amount TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS billing_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  date TEXT NOT NULL,
  minutes INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS billing_invoices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  issued TEXT NOT NULL,
  total TEXT NOT NULL DEFAULT ''
);
)sql";

// The file's bytes live in the row itself as a BLOB. None of the columns besides id has a default,
// so an insert has to supply all four, including created_at.
constexpr const char* kV7Templates = R"sql(
CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  file_name TEXT NOT NULL,
  content BLOB NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default. Hearings that
// already exist read as '', so an empty result stands for "none recorded" rather than NULL.
constexpr const char* kV8HearingResult = R"sql(
ALTER TABLE hearings ADD COLUMN result TEXT NOT NULL DEFAULT '';
)sql";

// With '' as the default for court_code and instance_number, two rows of one case that leave both
// blank collide on the UNIQUE constraint. SQLite cannot drop a table-level constraint with ALTER
// TABLE, which is why version 10 copies the rows, ids included, into a new table and renames it.
constexpr const char* kV9CaseInstances = R"sql(
CREATE TABLE IF NOT EXISTS case_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  instance_label TEXT NOT NULL DEFAULT '',
  court_code TEXT NOT NULL DEFAULT '',
  court_name TEXT NOT NULL DEFAULT '',
  instance_number TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  result_url TEXT NOT NULL DEFAULT '',
  discovered_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (case_id, court_code, instance_number)
);
CREATE INDEX IF NOT EXISTS idx_case_instances_case ON case_instances(case_id);
)sql";

// Hand-made acts and instances have no URL or number: the table-level uniqueness becomes
// partial indexes over the non-empty values.
constexpr const char* kV10ManualActsAndInstances = R"sql(
CREATE TABLE judicial_acts_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  date TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  discovered_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO judicial_acts_rebuilt (id, case_id, date, title, url, discovered_at)
  SELECT id, case_id, date, title, url, discovered_at FROM judicial_acts;
DROP TABLE judicial_acts;
ALTER TABLE judicial_acts_rebuilt RENAME TO judicial_acts;
CREATE INDEX idx_judicial_acts_case ON judicial_acts(case_id);
CREATE UNIQUE INDEX idx_judicial_acts_dedup ON judicial_acts(case_id, url) WHERE url <> '';
CREATE TABLE case_instances_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  instance_label TEXT NOT NULL DEFAULT '',
  court_code TEXT NOT NULL DEFAULT '',
  court_name TEXT NOT NULL DEFAULT '',
  instance_number TEXT NOT NULL DEFAULT '',
  date TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  result_url TEXT NOT NULL DEFAULT '',
  discovered_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO case_instances_rebuilt (id, case_id, instance_label, court_code, court_name, instance_number, date,
                                    result, result_url, discovered_at)
  SELECT id, case_id, instance_label, court_code, court_name, instance_number, date, result, result_url,
         discovered_at
  FROM case_instances;
DROP TABLE case_instances;
ALTER TABLE case_instances_rebuilt RENAME TO case_instances;
CREATE INDEX idx_case_instances_case ON case_instances(case_id);
CREATE UNIQUE INDEX idx_case_instances_dedup ON case_instances(case_id, court_code, instance_number)
  WHERE court_code <> '' AND instance_number <> '';
)sql";

// Three separate statements: if the script stopped after the first, a rerun would fail on the
// column that already exists. It has to take effect as a whole or not at all.
constexpr const char* kV11LowerInstance = R"sql(
ALTER TABLE cases ADD COLUMN lower_court TEXT NOT NULL DEFAULT '';
ALTER TABLE cases ADD COLUMN lower_judge TEXT NOT NULL DEFAULT '';
ALTER TABLE cases ADD COLUMN lower_number TEXT NOT NULL DEFAULT '';
)sql";

// The CHECK on the primary key limits the table to a single row with id 1, and the INSERT creates
// that row at once. Later code can then use a plain UPDATE ... WHERE id = 1, as version 14 does;
// without the row such an update would succeed and change nothing.
constexpr const char* kV12CloudAccount = R"sql(
CREATE TABLE IF NOT EXISTS cloud_account (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  server_url TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL DEFAULT '',
  last_synced_version INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO cloud_account (id) VALUES (1);
)sql";

// Drops the tables of version 6 together with their rows. They refer to cases but not to one
// another, so the order of the three statements is free, and IF EXISTS tolerates a table that is
// already gone.
constexpr const char* kV13RemoveBilling = R"sql(
DROP TABLE IF EXISTS billing_invoices;
DROP TABLE IF EXISTS billing_entries;
DROP TABLE IF EXISTS billing_rates;
)sql";

// The session moved to the service client with a refresh token: an older sign-in is dropped.
constexpr const char* kV14VendrixSession = R"sql(
ALTER TABLE cloud_account ADD COLUMN refresh_token TEXT NOT NULL DEFAULT '';
UPDATE cloud_account SET token = '' WHERE id = 1;
)sql";

// A database that already holds data starts with one local change, so the first sync asks
// instead of replacing it.
constexpr const char* kV16SyncState = R"sql(
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  local_changes INTEGER NOT NULL DEFAULT 0,
  changed_since TEXT NOT NULL DEFAULT '',
  origin_device TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO sync_state (id, local_changes) VALUES (1,
  CASE WHEN EXISTS (SELECT 1 FROM cases) OR EXISTS (SELECT 1 FROM clients) OR EXISTS (SELECT 1 FROM reminders)
         OR EXISTS (SELECT 1 FROM events) OR EXISTS (SELECT 1 FROM templates) OR EXISTS (SELECT 1 FROM categories)
       THEN 1 ELSE 0 END);
)sql";

// A reminder without a time holds '', whereas the time columns of events and hearings are nullable
// and hold NULL. Queries that treat the three alike must allow for both.
constexpr const char* kV17ReminderTime = R"sql(
ALTER TABLE reminders ADD COLUMN time TEXT NOT NULL DEFAULT '';
)sql";

// client_id has to be nullable: with foreign keys enforced, SQLite refuses to add a REFERENCES
// column whose default is not NULL. Existing cases start with NULL and keep their client name in
// the text column, since nothing here links them. There is no ON DELETE action, so under
// enforcement a client that a case still points to cannot be deleted. Clients already present
// become 'person'.
constexpr const char* kV18ClientCards = R"sql(
ALTER TABLE clients ADD COLUMN kind TEXT NOT NULL DEFAULT 'person';
ALTER TABLE clients ADD COLUMN email TEXT NOT NULL DEFAULT '';
ALTER TABLE clients ADD COLUMN address TEXT NOT NULL DEFAULT '';
ALTER TABLE clients ADD COLUMN passport TEXT NOT NULL DEFAULT '';
ALTER TABLE clients ADD COLUMN inn TEXT NOT NULL DEFAULT '';
ALTER TABLE cases ADD COLUMN client_id INTEGER REFERENCES clients(id);
CREATE INDEX IF NOT EXISTS idx_cases_client ON cases(client_id);
)sql";

// The column must exist before the UPDATE can set it. Existing acts get from_court = 1 only when
// they have a URL and their case has a row in case_sources; an act without a URL in such a case,
// or one with a URL in a case without a source, stays at 0.
constexpr const char* kV19ActNote = R"sql(
ALTER TABLE judicial_acts ADD COLUMN from_court INTEGER NOT NULL DEFAULT 0;
ALTER TABLE judicial_acts ADD COLUMN note TEXT NOT NULL DEFAULT '';
UPDATE judicial_acts SET from_court = 1
  WHERE url <> '' AND case_id IN (SELECT case_id FROM case_sources);
)sql";

// Parents come before the tables that refer to them. Deleting a recording removes its speakers and
// segments, while deleting a speaker only sets speaker_id to NULL, so the spoken text survives
// without a speaker. The index on (recording_id, start_ms) lets the segments of one recording be
// read in time order without a sort. The default '[]' keeps words valid JSON when none are given.
constexpr const char* kV20Recordings = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  case_id INTEGER NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  recorded_at TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'new',
  mode TEXT NOT NULL DEFAULT 'accurate',
  speakers_hint INTEGER NOT NULL DEFAULT 0,
  dictionary TEXT NOT NULL DEFAULT '',
  progress_ms INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_recordings_case ON recordings(case_id);
CREATE TABLE IF NOT EXISTS recording_speakers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recording_id INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  label INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_recording_speakers_rec ON recording_speakers(recording_id);
CREATE TABLE IF NOT EXISTS transcript_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recording_id INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
  speaker_id INTEGER REFERENCES recording_speakers(id) ON DELETE SET NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  words TEXT NOT NULL DEFAULT '[]',
  edited INTEGER NOT NULL DEFAULT 0,
  important INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_transcript_segments_rec ON transcript_segments(recording_id, start_ms);
)sql";

// The index skips the rows with an empty source, which includes the recordings that existed before
// this version. It is not unique, so several recordings may share a source, and a query should
// repeat source <> '' for SQLite to be able to use it.
constexpr const char* kV21RecordingSource = R"sql(
ALTER TABLE recordings ADD COLUMN source TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_recordings_source ON recordings(source) WHERE source <> '';
)sql";

// Unlike cloud_account, this uses neither IF NOT EXISTS nor OR IGNORE, so a second run stops with
// an error. The single row starts with an empty blob, which makes '' the "no keys yet" state;
// despite its name the column is TEXT.
constexpr const char* kV22TeamKeys = R"sql(
CREATE TABLE team_keys (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  blob TEXT NOT NULL DEFAULT ''
);
INSERT INTO team_keys (id, blob) VALUES (1, '');
)sql";

// A vault version number can come back after the service resets or rolls the vault back:
// beside it, the SHA-256 of the copy's text; empty (as in older files) trusts the number.
constexpr const char* kV23VaultDigest = R"sql(
ALTER TABLE cloud_account ADD COLUMN last_synced_digest TEXT NOT NULL DEFAULT '';
)sql";

// The position is the version minus one: kV5Sync sits at index 4. kRetired fills the places of
// versions 4 and 15; removing either entry would shift the scripts behind it to a lower version
// number.
constexpr const char* kScripts[] = {
    kV1InitialSchema,  kV2FileCategories, kV3CaseNumber,     kRetired,          kV5Sync,
    kV6Billing,        kV7Templates,      kV8HearingResult,  kV9CaseInstances,  kV10ManualActsAndInstances,
    kV11LowerInstance, kV12CloudAccount,  kV13RemoveBilling, kV14VendrixSession, kRetired,
    kV16SyncState,     kV17ReminderTime,  kV18ClientCards,   kV19ActNote,       kV20Recordings,
    kV21RecordingSource, kV22TeamKeys,       kV23VaultDigest,
};
// Stops the build when a script is added without raising kLatestVersion, or the reverse. The range
// check in sql_of relies on this equality to stay inside the array. The order of the entries is
// not checked.
static_assert(std::size(kScripts) == kLatestVersion);

}  // namespace

// Looks the script up by position and returns it as a new string.
std::string sql_of(std::int64_t version) {
  // Version 0, negative numbers and versions beyond the latest give an empty string. A retired
  // version gives a SQL comment instead, so the two cases can be told apart.
  if (version < 1 || version > kLatestVersion) return {};
  return kScripts[version - 1];
}

}  // namespace dumvel::db::migrations
