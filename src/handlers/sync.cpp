/*
 * Checks a case's court card against what the case holds and stores the proposals, acts and
 * instances that result. A check pairs the case's source with the database generation it was read
 * from; the page then comes by plain fetch, by rendering or from a saved file, and
 * process_card_html handles it the same way. Storing happens in one write that first confirms that
 * generation and source still match. A site's failure or an unreadable page is recorded on the
 * source through finish, then reported. The other commands are short reads and writes whose
 * storage errors shown turns into display text.
 */
#include "handlers/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "handlers/db_text.hpp"
#include "repository/cases.hpp"
#include "repository/sync.hpp"
#include "sync/card.hpp"
#include "sync/diff.hpp"
#include "sync/fetch.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/kad_arbitr.hpp"
#include "sync/mos_gorsud.hpp"
#include "sync/render_fetch.hpp"
#include "util/quit.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::sync {

namespace repo = repository::sync;
namespace fetch = dumvel::sync::fetch;
namespace card = dumvel::sync::card;
namespace uc = util::unicode;
using site::CourtSite;

namespace {

// A text of nothing but blanks counts as empty, so a card link of spaces is treated like a missing
// one.
bool blank(std::string_view text) { return uc::trim(text).empty(); }

}  // namespace

// --- proposals ---------------------------------------------------------------------------

std::expected<std::vector<SyncProposal>, std::string> list_sync_proposals(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::list_proposals(c, case_id); }));
}

// The state is looked at and the proposal applied within one write. One that is no longer pending
// is refused with kAlreadyResolved instead of being applied a second time.
std::expected<void, std::string> apply_sync_proposal(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto proposal = repo::get_proposal(c, id);
    if (!proposal) return std::unexpected(proposal.error());
    if (proposal->state != repo::kPending) return std::unexpected(db::DbError::message(kAlreadyResolved));
    return repo::apply_proposal(c, *proposal);
  }));
}

std::expected<std::uint32_t, std::string> apply_all_sync_proposals(db::Database& db, std::int64_t case_id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<std::uint32_t, db::DbError> {
    auto pending = repo::list_pending_proposals(c, case_id);
    if (!pending) return std::unexpected(pending.error());
    // The list is newest first; the oldest goes first so the newest value is the one kept.
    std::reverse(pending->begin(), pending->end());
    std::uint32_t applied = 0;
    for (const auto& p : *pending) {
      // The first failure ends the run and its error is the answer; the count reached so far is
      // not reported.
      if (auto done = repo::apply_proposal(c, p); !done) return std::unexpected(done.error());
      ++applied;
    }
    return applied;
  }));
}

std::expected<void, std::string> reject_sync_proposal(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::resolve_proposal(c, id, repo::kRejected); }));
}

// --- sync run and card import ------------------------------------------------------------

namespace {

// These are provider values as the case source stores them. They choose the parser and the portal
// check, and decide whether a card-file link is rendered; any other value is read as federal.
inline constexpr const char* kKadArbitrProvider = "kad_arbitr";
inline constexpr const char* kMosGorsudProvider = "mos_gorsud";

// The local calendar date "YYYY-MM-DD", as court dates are compared.
std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would hand out a buffer shared by
  // the whole process.
  localtime_r(&now, &local);
  // The date takes 10 characters and a terminator, so 16 bytes leave room.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Every provider but the card file's and the Moscow portal's is read as a federal court site.
bool reads_federal(std::string_view provider) {
  return provider != kKadArbitrProvider && provider != kMosGorsudProvider;
}

// The parser follows the provider, not the link: a saved page has no link of its own.
card::ParsedCard parse_by_provider(std::string_view provider, std::string_view html) {
  if (provider == kKadArbitrProvider) return dumvel::sync::kad_arbitr::parse_card(html);
  if (provider == kMosGorsudProvider) return dumvel::sync::mos_gorsud::parse_card(html);
  return dumvel::sync::gas_pravosudie::parse_card(html);
}

// What store_card carries out of its write. new_kinds has one entry for each draft that was kept,
// so its size is the number of new proposals in the message.
struct Imported {
  std::vector<std::string> new_kinds;
  std::vector<SyncProposal> stored;  // the proposals this import added, ids ascending
  std::uint32_t new_acts = 0;
};

// A card instance without a court code or number cannot be merged by the upsert; one that
// the case already holds on label, court name, number and date is the same instance seen
// again, not a new one.
std::expected<bool, db::DbError> held_without_key(db::Connection& conn, std::int64_t case_id,
                                                  const CaseInstance& instance) {
  // With both parts of the key present the upsert can find the row itself, so the answer is false
  // without a query.
  if (!instance.court_code.empty() && !instance.instance_number.empty()) return false;
  // An instance without a number that matches a held one on all four columns counts 1 and is
  // skipped; the same instance with another date counts 0 and goes on to the upsert.
  auto count = db::query_row(conn,
                             "SELECT COUNT(*) FROM case_instances WHERE case_id = ?1 AND instance_label = ?2 "
                             "AND court_name = ?3 AND instance_number = ?4 AND date = ?5",
                             [](const db::Statement& row) { return row.int64(0); }, case_id,
                             instance.instance_label, instance.court_name, instance.instance_number, instance.date);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// Why the check's result may not be stored any more, inside the write that would store it;
// nullptr while its world holds. Ids are not a case's identity: a restore or a pull can give
// the check's ids to other rows.
std::expected<const char*, db::DbError> world_changed(db::Connection& conn, const db::Database& db,
                                                      const Check& check) {
  // The generation comes first: in a replaced database the case id may belong to another case, so
  // reading its source would prove nothing.
  if (db.generation() != check.generation) return kDatabaseReplaced;
  auto now = repo::get_source(conn, check.source.case_id);
  if (!now) return std::unexpected(now.error());
  const CaseSource& then = check.source;
  // The row id alone is not enough. attach_case_source updates the row in place, so the id stays
  // while provider or link change, and the page at hand then belongs to the former link. A
  // detached source shows as no row at all.
  if (!*now || (*now)->id != then.id || (*now)->provider != then.provider || (*now)->card_url != then.card_url)
    return kSourceChanged;
  return nullptr;
}

// The import's write: proposals, acts, instances, then the source's status and snapshot.
std::expected<Imported, db::DbError> store_card(db::Connection& conn, const db::Database& db, const Check& check,
                                                const card::ParsedCard& parsed, const std::string& snapshot) {
  auto changed = world_changed(conn, db, check);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) return std::unexpected(db::DbError::message(*changed));
  const CaseSource& source = check.source;
  const std::string today = local_today();
  // The case is read again inside the write, so the diff compares the card with the fields as they
  // are now, not as they were before the wait for the page.
  auto stored = repository::cases::get(conn, source.case_id);
  if (!stored) return std::unexpected(stored.error());

  Imported imported;
  auto drafts = dumvel::sync::diff::diff(*stored, parsed, today);
  std::vector<repo::NewProposal> rows;
  rows.reserve(drafts.size());
  // Each row points at its draft's payload, so drafts must stay alive and unchanged in size until
  // insert_proposals returns. The key and the summary are moved out; kind is not, because
  // new_kinds needs it below.
  for (auto& draft : drafts)
    rows.push_back({draft.kind, std::move(draft.dedup_key), std::move(draft.summary), &draft.payload});
  auto run = repo::insert_proposals(conn, source.case_id, source.id, rows);
  if (!run) return std::unexpected(run.error());
  // Rows were built in draft order, so kept[i] speaks for drafts[i]: kept of true, false, true
  // yields the kinds of the first and third drafts.
  for (std::size_t i = 0; i < drafts.size(); ++i)
    if (run->kept[i]) imported.new_kinds.push_back(drafts[i].kind);
  imported.stored = std::move(run->rows);
  for (const auto& act : parsed.acts) {
    // Links on a card may be relative, so they are completed from the card's own link. The last
    // argument is true for an act found on a card; add_judicial_act passes false.
    auto inserted = repo::insert_act(conn, source.case_id, act.date, act.title, abs_url(source.card_url, act.url), true);
    if (!inserted) return std::unexpected(inserted.error());
    // An act that insert_act did not add is no error, it just stays out of the count.
    if (*inserted) ++imported.new_acts;
  }
  for (const auto& found : parsed.instances) {
    CaseInstance instance;
    instance.instance_label = found.label;
    instance.court_code = found.courtCode;
    instance.court_name = found.courtName;
    instance.instance_number = found.number;
    instance.date = found.date;
    instance.result = found.result;
    // An empty link must stay empty: abs_url would turn it into the address of the site's front
    // page.
    instance.result_url = found.resultUrl.empty() ? std::string() : abs_url(source.card_url, found.resultUrl);
    auto held = held_without_key(conn, source.case_id, instance);
    if (!held) return std::unexpected(held.error());
    if (*held) continue;
    if (auto done = repo::upsert_instance(conn, source.case_id, instance); !done) return std::unexpected(done.error());
  }
  // Written last and in the same write, so status, count and snapshot describe the rows stored
  // above. The recorded text carries the number even when it is 0; the report words that case
  // differently.
  auto status = db::execute(conn,
                            "UPDATE case_sources "
                            "SET last_status = ?2, last_message = ?3, last_sync_at = datetime('now'), "
                            "snapshot = ?4 "
                            "WHERE id = ?1",
                            source.id, kOk, kNewProposalsStored + std::to_string(imported.new_kinds.size()), snapshot);
  if (!status) return std::unexpected(status.error());
  return imported;
}

// The case's pending proposals as list_pending_proposals reads them after an import: the
// older ones read, the import's own (the newest ids) taken as it stored them.
std::expected<std::vector<SyncProposal>, db::DbError> pending_after(db::Connection& conn, std::int64_t case_id,
                                                                   std::vector<SyncProposal>& added) {
  // The import's ids ascend, so the first is the lowest: after storing 41 and 42 the read is
  // bounded by 41. With nothing added the largest integer leaves the read practically unbounded.
  const std::int64_t below = added.empty() ? std::numeric_limits<std::int64_t>::max() : added.front().id;
  auto older = repo::list_pending_proposals(conn, case_id, below);
  if (!older) return std::unexpected(older.error());
  if (added.empty()) return older;
  // The operands are swapped to get descending order: the later created_at goes first, and at
  // equal times the higher id, so 42 stands before 41.
  const auto newer_first = [](const SyncProposal& a, const SyncProposal& b) {
    return std::tie(b.created_at, b.id) < std::tie(a.created_at, a.id);
  };
  // This takes the rows out of the caller's vector, so added must not be used after the call.
  std::vector<SyncProposal> all = std::move(added);
  std::ranges::reverse(all);  // mostly in order then: one clock second, the newest ids
  all.insert(all.end(), std::make_move_iterator(older->begin()), std::make_move_iterator(older->end()));
  // The order can be off when the clock was set back between two imports, which gives older rows a
  // later created_at; only then is the sort needed.
  if (!std::ranges::is_sorted(all, newer_first)) std::ranges::sort(all, newer_first);
  return all;
}

// The outcome recorded on the source, then reported.
std::expected<SyncRunReport, std::string> recorded(db::Database& db, const Check& check, std::string_view status,
                                                   std::string_view stored, std::string_view shown_text) {
  // A quit cuts the site short: what that looks like is not the site's answer.
  if (util::quit::requested()) return std::unexpected(std::string(kStoppedAtQuit));
  // finish fails only when the database or the source changed under the check. That reason is
  // answered in place of the report, which would speak of a source that is no longer there.
  if (auto done = finish(db, check, status, stored); !done) return std::unexpected(done.error());
  return report(status, shown_text);
}

std::expected<SyncRunReport, std::string> fetch_and_sync(framework::App& app, db::Database& db, const Check& check,
                                                         const site::Link& link) {
  // The network wait belongs on the blocking pool, never on a runtime worker.
  auto task = app.runtime().run_blocking([link] { return fetch::fetch_card(link); });
  fetch::FetchOutcome outcome;
  try {
    // get waits for the fetch to end and rethrows here whatever the task threw. Such a failure is
    // answered as an error and not recorded on the source.
    outcome = task.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kTaskDied) + e.what());
  }
  auto ended = [&](const char* status, std::string_view stored, std::string_view shown_text) {
    return recorded(db, check, status, stored, shown_text);
  };
  if (auto* page = std::get_if<fetch::Html>(&outcome)) return process_card_html(db, check, page->text);
  if (std::holds_alternative<fetch::Blocked>(outcome)) return ended(kBlocked, kSiteCheckStored, kSiteCheck);
  if (std::holds_alternative<fetch::Unavailable>(outcome)) return ended(kUnavailable, kSiteDownStored, kSiteDown);
  if (std::holds_alternative<fetch::NotFound>(outcome)) return ended(kNotFound, kCardNotFoundStored, kCardNotFound);
  // The branches above have returned for the other outcomes, so an Error is what remains. A
  // further alternative in FetchOutcome needs its own branch, or std::get would throw here.
  const auto& error = std::get<fetch::Error>(outcome).message;
  return ended(kFetchError, error, error);
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The host names come from site::hosts() and are not spelled out in the text. Of the federal hosts
// only the first is shown, as an example.
std::string card_link_message() {
  const auto h = site::hosts();
  return fmt::format("Ссылка должна вести на карточку дела на сайте суда ({}, {}, {}, {})", h.federal[0], h.magistrate,
                     h.mos_gorsud, h.kad_arbitr);
}

// Proposals, kinds and the act count keep their defaults; only a stored import fills them, in
// process_card_html.
SyncRunReport report(std::string_view status, std::string_view message) {
  SyncRunReport r;
  r.status = status;
  r.message = message;
  return r;
}

std::expected<void, std::string> finish(db::Database& db, const Check& check, std::string_view status,
                                        std::string_view message) {
  // Set inside the write and read after it, because the write's own result is discarded. A reason
  // here becomes the caller's error, while a storage failure leaves it null and the call succeeds.
  const char* dropped = nullptr;
  // The outcome is still reported when it cannot be recorded.
  (void)db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto world = world_changed(c, db, check);
    if (!world) return std::unexpected(world.error());
    dropped = *world;
    if (dropped) return std::unexpected(db::DbError::message(dropped));
    // The snapshot is not in this update, so a failed check leaves the one from the last import in
    // place.
    auto changed = db::execute(c,
                               "UPDATE case_sources "
                               "SET last_status = ?2, last_message = ?3, last_sync_at = datetime('now') "
                               "WHERE id = ?1",
                               check.source.id, status, message);
    if (!changed) return std::unexpected(changed.error());
    return {};
  });
  if (dropped) return std::unexpected(std::string(dropped));
  return {};
}

std::string abs_url(const std::optional<std::string>& base, std::string_view link) {
  if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
  if (!base) return std::string(link);
  // A link pasted with blanks around it is still the card's link.
  const std::string_view card = uc::trim(*base);
  const auto sep = card.find("://");
  if (sep == std::string_view::npos) return std::string(link);
  const auto scheme = card.substr(0, sep);
  auto host = card.substr(sep + 3);
  // The host ends at the first slash or question mark; without either, find_first_of gives npos
  // and substr keeps the whole rest.
  host = host.substr(0, host.find_first_of("/?"));
  if (host.empty()) return std::string(link);
  // The format string puts in the slash, so one leading slash is removed to avoid doubling it.
  if (link.starts_with('/')) link.remove_prefix(1);
  return fmt::format("{}://{}/{}", scheme, host, link);
}

// The common end of a fetched, a rendered and a saved page. The page is parsed and judged first,
// and one that is no usable card is recorded with its status before anything is imported. A good
// card is stored in one write, and a separate read then collects the case's pending proposals for
// the report.
std::expected<SyncRunReport, std::string> process_card_html(db::Database& db, const Check& check,
                                                            std::string_view html) {
  const CaseSource& source = check.source;
  // Text a decoder could not read (a page misread under its label) proposes nothing.
  const auto parsed = card::without_unreadable_text(parse_by_provider(source.provider, html));
  // Another site's card read as the portal's would give its district as the court.
  if (source.provider == kMosGorsudProvider && !dumvel::sync::mos_gorsud::names_a_portal_court(parsed))
    return recorded(db, check, kParseError, kNotAPortalCard, kNotAPortalCard);
  if (card::is_unreadable(parsed)) {
    // A check page saved or rendered in place of the card says what the fetch of one says.
    if (fetch::asks_for_check(html)) return recorded(db, check, kBlocked, kSiteCheckStored, kSiteCheck);
    // A federal site that is down answers with its notice: the fetch says so, and so does its saved page.
    if (reads_federal(source.provider) && fetch::says_unavailable(html))
      return recorded(db, check, kUnavailable, kSiteDownStored, kSiteDown);
    return recorded(db, check, kParseError, kUnreadableCard, kUnreadableCard);
  }
  // Built ahead of the write, so the write does not have to wait for the card to be serialised.
  const std::string snapshot = card::snapshot_json(parsed);
  // Once this succeeds the import stands: a failure in the read that follows is answered as an
  // error but does not undo it.
  auto imported = shown(db.write([&](db::Connection& c) { return store_card(c, db, check, parsed, snapshot); }));
  if (!imported) return std::unexpected(imported.error());
  auto pending = shown(db.read([&](db::Connection& c) -> std::expected<std::vector<SyncProposal>, db::DbError> {
    // The import went into a database that has been replaced since: its proposals are gone with it.
    if (db.generation() != check.generation) return std::unexpected(db::DbError::message(kDatabaseReplaced));
    return pending_after(c, source.case_id, imported->stored);
  }));
  if (!pending) return std::unexpected(pending.error());

  SyncRunReport r;
  r.status = kOk;
  // The count covers proposals only; acts that were added are reported separately in new_acts.
  const auto count = imported->new_kinds.size();
  r.message = count == 0 ? std::string(kNoChanges) : kNewProposals + std::to_string(count);
  r.proposals = std::move(*pending);
  r.new_kinds = std::move(imported->new_kinds);
  r.new_acts = imported->new_acts;
  return r;
}

// An empty result means the page is not rendered, and run_case_sync then decides between a plain
// fetch and a refusal. It is given for a federal site, and for a card-file link whose source has
// another provider.
std::optional<RenderJob> render_job(CourtSite site, bool kad_arbitr_provider, const std::string& url) {
  RenderJob job;
  job.site = site;
  job.url = url;
  job.timeout = dumvel::sync::render_fetch::time_limit(site);
  switch (site) {
    case CourtSite::Magistrate:
      job.failure_text = kRenderWaitFailed;
      job.accept_certificate_errors = true;
      return job;
    case CourtSite::MosGorsud:
      job.failure_text = kRenderWaitFailed;
      return job;
    case CourtSite::KadArbitr:
      if (!kad_arbitr_provider) return std::nullopt;
      job.failure_text = kRenderAutoFailed;
      // This job sets visible itself; the other two keep RenderJob's default.
      job.visible = false;
      return job;
    case CourtSite::Federal:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new CourtSite lacks a case.
  return std::nullopt;
}

// The outcome of a failed rendering is kBlocked whatever the cause. The cause itself survives in
// the message, which is the same in the record and in the report.
std::expected<SyncRunReport, std::string> render_and_sync(framework::App& app, db::Database& db, const Check& check,
                                                          const RenderJob& job) {
  namespace render = dumvel::sync::render_fetch;
  auto page = render::render_and_extract(app, job.url, render::page_script(job.site), job.timeout, job.visible,
                                         job.accept_certificate_errors);
  if (page) return process_card_html(db, check, *page);
  const std::string message = job.failure_text + " (" + page.error() + kRenderRetry;
  return recorded(db, check, kBlocked, message, message);
}

namespace {

// The case's source and the database it was read from; none without a source.
std::expected<std::optional<Check>, std::string> start_check(db::Database& db, std::int64_t case_id) {
  Check check;
  auto found = shown(db.read([&](db::Connection& c) {
    // Taken inside the same read as the source, so that the two belong to one database. Taken
    // outside, a replacement in between could pair an old source with the new generation, and
    // world_changed would compare the wrong things.
    check.generation = db.generation();
    return repo::get_source(c, case_id);
  }));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  check.source = std::move(**found);
  return check;
}

}  // namespace

// Picks the way to the card from the link's host and the source's provider: rendering where
// render_job gives a job, a refusal for a link that does not fit, a plain fetch for the rest. The
// two kNotConfigured answers are only reported, with nothing written to the source.
std::expected<SyncRunReport, std::string> run_case_sync(framework::App& app, db::Database& db, std::int64_t case_id) {
  auto started = start_check(db, case_id);
  if (!started) return std::unexpected(started.error());
  if (!*started) return report(kNotConfigured, kNoSource);
  const Check& check = **started;
  const CaseSource& source = check.source;
  if (!source.card_url || blank(*source.card_url)) return report(kNotConfigured, kNoCardLink);

  // The link is parsed once: the host judged here is the host the fetch contacts.
  const auto link = site::Link::parse(*source.card_url);
  // Both a link that does not parse and a host that is no known court site leave kind empty.
  const auto kind = link ? link->kind() : std::nullopt;
  const bool kad_arbitr = source.provider == kKadArbitrProvider;
  if (kind)
    if (auto job = render_job(*kind, kad_arbitr, *source.card_url)) return render_and_sync(app, db, check, *job);
  // A federal link under the card-file provider is refused before any request, since the parser
  // follows the provider and would read the page as the wrong kind of card.
  if (!kind || (*kind == CourtSite::Federal && kad_arbitr)) {
    const auto message = card_link_message();
    return recorded(db, check, kFetchError, message, message);
  }
  // link is set here, because kind can only have come from it. What arrives is a federal link, or
  // a card-file link held under another provider.
  return fetch_and_sync(app, db, check, *link);
}

// A saved page needs a source but no card link: the provider alone picks the parser. Without a
// card link, abs_url leaves the relative links of the page as they are.
std::expected<SyncRunReport, std::string> ingest_card_html(db::Database& db, std::int64_t case_id,
                                                           const std::string& html) {
  auto started = start_check(db, case_id);
  if (!started) return std::unexpected(started.error());
  if (!*started) return report(kNotConfigured, kNoSourceForFile);
  return process_card_html(db, **started, html);
}

// The cheap refusals come first: extension, file type and size are judged before the file is
// opened. The extension test ignores ASCII case, so "Card.HTML" is accepted.
std::expected<std::string, std::string> read_card_html_file(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const auto extension = uc::ascii_lower(file.extension().string());
  if (extension != ".html" && extension != ".htm") return std::unexpected(std::string(kPickHtmlFile));

  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec) return std::unexpected(kCannotRead + ec.message());
  // status follows symbolic links, so a link to a regular file passes. A directory or a pipe stops
  // here; opening a pipe could block until something writes to it.
  if (!fs::is_regular_file(status)) return std::unexpected(std::string(kNotACardPage));
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(kCannotRead + ec.message());
  if (size > kMaxPageFile) return std::unexpected(std::string(kNotACardPage));

  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) return std::unexpected(kCannotRead + std::generic_category().message(errno));
  std::string bytes;
  char chunk[65536];
  // Read no further than the limit, should the file have grown since it was measured.
  while (bytes.size() <= kMaxPageFile) {
    const auto got = std::fread(chunk, 1, sizeof chunk, in.get());
    bytes.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  // A short read means either the end or a failure; only ferror tells them apart, so a partly read
  // page is not taken for a whole one.
  if (std::ferror(in.get())) return std::unexpected(kCannotRead + std::generic_category().message(errno));
  if (bytes.size() > kMaxPageFile) return std::unexpected(std::string(kNotACardPage));
  return fetch::decode_saved_page(bytes);
}

// --- case source, judicial acts, court instances ------------------------------------------

std::expected<std::optional<CaseSource>, std::string> get_case_source(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::get_source(c, case_id); }));
}

std::expected<std::vector<CaseSource>, std::string> list_case_sources(db::Database& db) {
  return shown(db.read([&](db::Connection& c) { return repo::list_sources(c); }));
}

std::expected<CaseSource, std::string> attach_case_source(db::Database& db, std::int64_t case_id,
                                                          const CaseSourceInput& input) {
  // An absent or blank link is accepted, since such a source can still take saved pages. A link
  // that is given must lead to a known court site, and that is settled before the write begins.
  if (input.card_url && !blank(*input.card_url) && !site::court_site(*input.card_url))
    return std::unexpected(card_link_message());
  return shown(db.write([&](db::Connection& c) -> std::expected<CaseSource, db::DbError> {
    // A case has one source, so a second attach updates the row and keeps its id. Status, message,
    // time and snapshot are cleared because they describe the former link, and this happens even
    // when the same values are attached again.
    auto upserted = db::execute(c,
                                "INSERT INTO case_sources (case_id, provider, card_url, court_code, external_number, uid) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                                "ON CONFLICT(case_id) DO UPDATE SET provider = excluded.provider, "
                                "card_url = excluded.card_url, court_code = excluded.court_code, "
                                "external_number = excluded.external_number, uid = excluded.uid, "
                                "last_status = '', last_message = '', last_sync_at = NULL, snapshot = NULL",
                                case_id, input.provider, input.card_url, input.court_code, input.external_number,
                                input.uid);
    if (!upserted) return std::unexpected(upserted.error());
    auto stored = repo::get_source(c, case_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(db::DbError::message("case source vanished after upsert"));
    return std::move(**stored);
  }));
}

namespace {

// One statement by id or case id inside its own write.
std::expected<void, std::string> run_write(db::Database& db, std::string_view sql, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto changed = db::execute(c, sql, id);
    if (!changed) return std::unexpected(changed.error());
    return {};
  }));
}

}  // namespace

// A check still running for this case then finds no source in world_changed and stores nothing.
std::expected<void, std::string> detach_case_source(db::Database& db, std::int64_t case_id) {
  return run_write(db, "DELETE FROM case_sources WHERE case_id = ?1", case_id);
}

std::expected<void, std::string> add_judicial_act(db::Database& db, std::int64_t case_id, const std::string& date,
                                                  const std::string& title, const std::string& url) {
  return shown(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    // Whether a row was really added is not passed on, so an act that insert_act leaves out still
    // answers as success. The link is stored as given, without abs_url.
    auto inserted = repo::insert_act(c, case_id, date, title, url, false);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  }));
}

std::expected<JudicialAct, std::string> update_judicial_act(db::Database& db, std::int64_t id,
                                                            const std::string& date, const std::string& title,
                                                            const std::string& url, const std::string& note) {
  return shown(db.write([&](db::Connection& c) -> std::expected<JudicialAct, db::DbError> {
    // An act from the court keeps its date, title and link whatever is sent; only its note
    // changes. An act added by hand takes all four. The row is read back in the same write, so the
    // answer shows what was kept and not what was sent.
    auto changed = db::execute(c,
                               "UPDATE judicial_acts SET "
                               "date = CASE WHEN from_court THEN date ELSE ?2 END, "
                               "title = CASE WHEN from_court THEN title ELSE ?3 END, "
                               "url = CASE WHEN from_court THEN url ELSE ?4 END, "
                               "note = ?5 "
                               "WHERE id = ?1",
                               id, date, title, url, uc::trim(note));
    if (!changed) return std::unexpected(changed.error());
    return repo::get_act(c, id);
  }));
}

std::expected<void, std::string> delete_judicial_act(db::Database& db, std::int64_t id) {
  return run_write(db, "DELETE FROM judicial_acts WHERE id = ?1", id);
}

std::expected<std::vector<JudicialAct>, std::string> list_judicial_acts(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::list_acts(c, case_id); }));
}

// Uses the same upsert as the import but skips held_without_key, and keeps result_url exactly as
// given.
std::expected<void, std::string> add_case_instance(db::Database& db, std::int64_t case_id, const std::string& label,
                                                   const std::string& court_code, const std::string& court_name,
                                                   const std::string& number, const std::string& date,
                                                   const std::string& result, const std::string& result_url) {
  CaseInstance instance;
  instance.instance_label = label;
  instance.court_code = court_code;
  instance.court_name = court_name;
  instance.instance_number = number;
  instance.date = date;
  instance.result = result;
  instance.result_url = result_url;
  return shown(db.write([&](db::Connection& c) { return repo::upsert_instance(c, case_id, instance); }));
}

std::expected<void, std::string> delete_case_instance(db::Database& db, std::int64_t id) {
  return run_write(db, "DELETE FROM case_instances WHERE id = ?1", id);
}

std::expected<std::vector<CaseInstance>, std::string> list_case_instances(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::list_instances(c, case_id); }));
}

}  // namespace dumvel::handlers::sync
