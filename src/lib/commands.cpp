/*
 * Builds the table that ties command names to the functions that carry them out. Each entry gives
 * a name, a function and the sources its parameters are filled from: the app, a shared state
 * object or a named argument of the call. Sources follow the parameters by position, so a
 * handler's signature and its entry have to change together. Two restore commands go through local
 * wrappers that also clear the playback copies; the others name their function directly or wrap it
 * in text_reply. Building the table runs none of the commands.
 */
#include "lib/commands.hpp"

#include "db/database.hpp"
#include "handlers/backup.hpp"
#include "handlers/case_number.hpp"
#include "handlers/cases.hpp"
#include "handlers/categories.hpp"
#include "handlers/clients.hpp"
#include "handlers/cloud.hpp"
#include "handlers/cloud_orgs.hpp"
#include "handlers/courts.hpp"
#include "handlers/documents.hpp"
#include "handlers/events.hpp"
#include "handlers/file_categories.hpp"
#include "handlers/hearings.hpp"
#include "handlers/legal.hpp"
#include "handlers/phone_records.hpp"
#include "handlers/reminders.hpp"
#include "handlers/scan.hpp"
#include "handlers/speech.hpp"
#include "handlers/speech_export.hpp"
#include "handlers/speech_models.hpp"
#include "handlers/speech_playback.hpp"
#include "handlers/sync.hpp"
#include "handlers/system.hpp"
#include "handlers/templates.hpp"
#include "handlers/tray.hpp"
#include "lib/crash.hpp"
#include "sync/render_fetch.hpp"

namespace dumvel {

using framework::app;
using framework::arg;
using framework::async_command;
using framework::state;
using framework::sync_command;
using lib::text_reply;

namespace {

// A restored database can reuse recording ids: the playback copies of the old one go.
std::expected<void, std::string> restore_backup(db::Database& db, const handlers::speech::SpeechPaths& paths,
                                                const std::string& password, const std::string& src_path) {
  auto restored = handlers::backup::restore_backup(db, password, src_path);
  // The copies go only after the restore has succeeded. A failed restore returns its error with
  // the playback files untouched; clearing first would lose them even though the old database
  // stayed in use.
  if (restored) handlers::speech::clear_playback(paths);
  return restored;
}

// The same rule for an automatic copy, which is restored from a path without a password.
// SpeechPaths is here for the clearing alone; the restore handler is not given it.
std::expected<void, std::string> restore_auto_backup(db::Database& db, const handlers::speech::SpeechPaths& paths,
                                                     const std::string& path) {
  auto restored = handlers::backup::restore_auto_backup(db, path);
  if (restored) handlers::speech::clear_playback(paths);
  return restored;
}

}  // namespace

// The strings given to arg are the keys the caller sends, in camelCase where the C++ parameter is
// in snake_case: "destPath" fills dest_path of generate_document. Changing a key here breaks its
// callers without a compile error, while renaming the C++ parameter changes nothing for them. Two
// neighbouring arguments of the same type can also be swapped here and still compile, so their
// order has to be checked against the handler by eye.
framework::CommandTable command_table() {
  framework::CommandTable t;

  // Application shell
  t.add(sync_command("set_tray_tooltip", handlers::tray::set_tray_tooltip, app(), arg<std::string>("text")));
  // The reply is whether a tray is available, not the new setting. With no tray, enabled = true is
  // stored but the reply is false, and hides_on_close stays false too, because it needs both
  // flags. Unlike set_tray_tooltip, which looks the state up itself and accepts its absence, this
  // handler takes TrayState as a parameter.
  t.add(sync_command("set_close_to_tray", handlers::tray::set_close_to_tray, state<handlers::tray::TrayState>("state"),
                     arg<bool>("enabled")));
  // Exits with code 0 straight through the app and does not look at the close-to-tray flag, so it
  // quits even when closing the window would only hide it.
  t.add(sync_command("app_quit", handlers::tray::app_quit, app()));

  // Application shell: system commands, legal texts, crash reports
  t.add(sync_command("open_url", handlers::system::open_url, app(), arg<std::string>("url")));
  // Bound to the database as well as the app, unlike open_url above, which gets the app and the
  // address alone.
  t.add(sync_command("open_file", handlers::system::open_file, app(), state<db::Database>("db"),
                     arg<std::string>("path")));
  t.add(sync_command("keep_picked_file", handlers::system::keep_picked_file, app(), arg<std::string>("path"),
                     arg<std::string>("kind")));
  t.add(sync_command("export_scratch_path", handlers::system::export_scratch_path, app(), arg<std::string>("target"),
                     arg<std::string>("name")));
  t.add(sync_command("finish_export", handlers::system::finish_export, app(), arg<std::string>("local"),
                     arg<std::string>("target")));
  t.add(sync_command("app_file_path", handlers::system::app_file_path, app(), arg<std::string>("kind"),
                     arg<std::string>("name")));
  // Needs neither the app nor any state: the kind in the call is the handler's whole input.
  t.add(sync_command("get_legal_document", handlers::legal::get_legal_document, arg<std::string>("kind")));
  t.add(sync_command("crash_set_enabled", crash::crash_set_enabled, state<crash::CrashReporter>("reporter"),
                     arg<bool>("enabled")));
  // The stack is a std::optional because a report may come without one. The kind and the message
  // are plain strings and have no such empty form.
  t.add(sync_command("crash_report", crash::crash_report, state<crash::CrashReporter>("reporter"),
                     arg<std::string>("kind"), arg<std::string>("message"), arg<std::optional<std::string>>("stack")));
  t.add(sync_command("crash_feedback", crash::crash_feedback, state<crash::CrashReporter>("reporter"),
                     arg<std::string>("text"), arg<std::string>("contact")));

  // Password backups and automatic copies
  t.add(sync_command("create_backup", handlers::backup::create_backup, app(), state<db::Database>("db"),
                     arg<std::string>("password"), arg<std::string>("destPath")));
  // The unqualified name means the wrapper at the top of this file, not
  // handlers::backup::restore_backup. Binding the handler directly would leave playback copies of
  // the old database's recordings, which a reused id could then match. The sources follow the
  // wrapper's order: database, paths, password, source path.
  t.add(sync_command("restore_backup", restore_backup, state<db::Database>("db"),
                     state<handlers::speech::SpeechPaths>("paths"), arg<std::string>("password"),
                     arg<std::string>("srcPath")));
  t.add(sync_command("default_backup_dir", handlers::backup::default_backup_dir, app()));
  // The folder comes from the caller on each call, here and in list_auto_backups. A caller that
  // wants the default has to ask for it with default_backup_dir and pass it on.
  t.add(sync_command("run_auto_backup", handlers::backup::run_auto_backup, state<db::Database>("db"),
                     arg<std::string>("dir")));
  t.add(sync_command("list_auto_backups", handlers::backup::list_auto_backups, arg<std::string>("dir")));
  // Again the local wrapper, so that this way of restoring clears the playback copies as well.
  t.add(sync_command("restore_auto_backup", restore_auto_backup, state<db::Database>("db"),
                     state<handlers::speech::SpeechPaths>("paths"), arg<std::string>("path")));

  // Case records: client cards and the review queue, case types and numbering, hearings,
  // file categories
  t.add(sync_command("list_clients", text_reply(handlers::clients::list_clients), state<db::Database>("db")));
  // The whole card travels as one object under the key "client". The same holds for update_client,
  // which has no separate id argument, so the card to change can be told only from the object
  // itself.
  t.add(sync_command("create_client", handlers::clients::create_client, state<db::Database>("db"),
                     arg<db::models::Client>("client")));
  t.add(sync_command("update_client", handlers::clients::update_client, state<db::Database>("db"),
                     arg<db::models::Client>("client")));
  t.add(sync_command("delete_client", handlers::clients::delete_client, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  // Both ids are 64-bit integers, so the compiler cannot notice a swap. A call with from = 7 and
  // into = 3 hands the handler 7 first and 3 second; reversing the two lines would reverse the
  // merge.
  t.add(sync_command("merge_clients", handlers::clients::merge_clients, state<db::Database>("db"),
                     arg<std::int64_t>("from"), arg<std::int64_t>("into")));
  t.add(sync_command("list_client_review", handlers::clients::list_client_review, state<db::Database>("db")));
  // The queue entry is addressed by name, not by an id. The optional clientId keeps "no client
  // given" apart from every real number, so no special id has to stand for it.
  t.add(sync_command("resolve_client_review", handlers::clients::resolve_client_review, state<db::Database>("db"),
                     arg<std::string>("name"), arg<std::optional<std::int64_t>>("clientId")));
  t.add(sync_command("list_categories", handlers::categories::list_categories, state<db::Database>("db"),
                     arg<std::string>("kind")));
  // The kind matters when listing and creating. Renaming and deleting go by id alone, so they take
  // no kind.
  t.add(sync_command("create_category", handlers::categories::create_category, state<db::Database>("db"),
                     arg<std::string>("kind"), arg<std::string>("name")));
  t.add(sync_command("rename_category", handlers::categories::rename_category, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("name")));
  t.add(sync_command("delete_category", handlers::categories::delete_category, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("generate_case_number", handlers::case_number::generate_case_number, state<db::Database>("db"),
                     arg<std::string>("caseType")));
  t.add(sync_command("list_hearings", handlers::hearings::list_hearings, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  // Here and in the events, reminders and documents below, "caseId" names the case a record is
  // added to or listed for, while "id" names the record itself. Both are std::int64_t, so sending
  // one under the other's key fails as a missing key, but binding the wrong key here would
  // compile.
  t.add(sync_command("add_hearing", handlers::hearings::add_hearing, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<db::models::Hearing>("hearing")));
  t.add(sync_command("update_hearing", handlers::hearings::update_hearing, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<db::models::Hearing>("hearing")));
  t.add(sync_command("delete_hearing", handlers::hearings::delete_hearing, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  // File categories are addressed by case and name in all three commands. No id is passed, so the
  // name has to be sent as the list gives it.
  t.add(sync_command("list_file_categories", handlers::file_categories::list_file_categories,
                     state<db::Database>("db"), arg<std::int64_t>("caseId")));
  t.add(sync_command("add_file_category", handlers::file_categories::add_file_category, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("name")));
  t.add(sync_command("hide_file_category", handlers::file_categories::hide_file_category, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("name")));

  // Case records: cases, timeline events, reminders, documents, camera scans
  t.add(sync_command("list_cases", handlers::cases::list_cases, state<db::Database>("db")));
  t.add(sync_command("get_case", handlers::cases::get_case, state<db::Database>("db"), arg<std::int64_t>("id")));
  // The key is "case", a reserved word in C++. That is no problem for a string, but the handler's
  // parameter has to be called something else, so the two names cannot match.
  t.add(sync_command("create_case", handlers::cases::create_case, state<db::Database>("db"),
                     arg<db::models::Case>("case")));
  t.add(sync_command("update_case", handlers::cases::update_case, state<db::Database>("db"),
                     arg<db::models::Case>("case")));
  // Takes the id and the status alone, so a caller can change the status without sending the rest
  // of the case, as update_case requires.
  t.add(sync_command("set_case_status", handlers::cases::set_case_status, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("status")));
  t.add(sync_command("delete_case", handlers::cases::delete_case, state<db::Database>("db"), arg<std::int64_t>("id")));
  t.add(sync_command("list_events", handlers::events::list_events, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  t.add(sync_command("add_event", handlers::events::add_event, state<db::Database>("db"), arg<std::int64_t>("caseId"),
                     arg<db::models::CaseEvent>("event")));
  t.add(sync_command("update_event", handlers::events::update_event, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<db::models::CaseEvent>("event")));
  t.add(sync_command("delete_event", handlers::events::delete_event, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("list_reminders", handlers::reminders::list_reminders, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  // A reminder travels as separate fields, not as one object like a hearing or an event. Title,
  // date, time and priority are four strings in a row, and a swap between them would compile and
  // store values in the wrong places. update_reminder repeats the same four after an id.
  t.add(sync_command("add_reminder", handlers::reminders::add_reminder, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("title"), arg<std::string>("date"),
                     arg<std::string>("time"), arg<std::string>("priority")));
  t.add(sync_command("update_reminder", handlers::reminders::update_reminder, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("title"), arg<std::string>("date"),
                     arg<std::string>("time"), arg<std::string>("priority")));
  // The done flag has its own command. update_reminder has no argument for it, so editing the text
  // or the date cannot carry a new flag along.
  t.add(sync_command("set_reminder_done", handlers::reminders::set_reminder_done, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<bool>("done")));
  t.add(sync_command("delete_reminder", handlers::reminders::delete_reminder, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("list_documents", handlers::documents::list_documents, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  t.add(sync_command("add_document", handlers::documents::add_document, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<db::models::DocFile>("document")));
  // Adding takes a whole DocFile, but an update carries only the name and the category. The other
  // fields of a document cannot be sent through this command.
  t.add(sync_command("update_document", handlers::documents::update_document, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("name"), arg<std::string>("category")));
  t.add(sync_command("delete_document", handlers::documents::delete_document, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  // The only entry among the case records registered with async_command. It is bound to the app
  // and a title, with no case id, so nothing in the call ties the scan to a case.
  t.add(async_command("scan_document", scan::scan_document, app(), arg<std::string>("title")));

  // Court sites: case references, the court directory, the card search
  t.add(sync_command("parse_case_reference", handlers::courts::parse_case_reference, arg<std::string>("input")));
  // The query is the only input, as in parse_case_reference. find_case_card is the one that also
  // takes the app and a court code.
  t.add(sync_command("search_courts", handlers::courts::search_courts, arg<std::string>("query")));
  t.add(async_command("find_case_card", handlers::courts::find_case_card, app(), arg<std::string>("courtCode"),
                      arg<std::string>("query")));
  // Called only by the court-page render windows' own script.
  t.add(sync_command("report_rendered_html", sync::render_fetch::report_rendered_html,
                     state<sync::render_fetch::PendingRenders>("state"), arg<std::string>("requestId"),
                     arg<std::string>("html")));

  // Court case synchronisation: the proposals of a court check
  t.add(sync_command("list_sync_proposals", text_reply(handlers::sync::list_sync_proposals), state<db::Database>("db"), arg<std::int64_t>("caseId")));
  // Applying and rejecting go by the id of a proposal, while apply_all_sync_proposals takes the id
  // of a case. There is no matching command to reject all, so a caller rejects proposals one by
  // one.
  t.add(sync_command("apply_sync_proposal", handlers::sync::apply_sync_proposal, state<db::Database>("db"), arg<std::int64_t>("id")));
  t.add(sync_command("apply_all_sync_proposals", handlers::sync::apply_all_sync_proposals, state<db::Database>("db"), arg<std::int64_t>("caseId")));
  t.add(sync_command("reject_sync_proposal", handlers::sync::reject_sync_proposal, state<db::Database>("db"), arg<std::int64_t>("id")));

  // Court case synchronisation: the court check, saved card pages, the case's link to its
  // card, judicial acts and court instances
  t.add(async_command("run_case_sync", handlers::sync::run_case_sync, app(), state<db::Database>("db"),
                      arg<std::int64_t>("caseId")));
  // Takes the page text itself and the case it belongs to. text_reply wraps the handler before
  // sync_command sees it; the sources after it still have to match the handler's own parameters.
  t.add(sync_command("ingest_card_html", text_reply(handlers::sync::ingest_card_html), state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("html")));
  // Gets a path and no database or case id. Putting a saved page into a case therefore takes a
  // second call, ingest_card_html, with the text and the case id.
  t.add(sync_command("read_card_html_file", handlers::sync::read_card_html_file, arg<std::string>("path")));
  t.add(sync_command("get_case_source", handlers::sync::get_case_source, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  // Takes no case id, unlike get_case_source, which is asked about a single case.
  t.add(sync_command("list_case_sources", handlers::sync::list_case_sources, state<db::Database>("db")));
  t.add(sync_command("attach_case_source", handlers::sync::attach_case_source, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<db::models::CaseSourceInput>("input")));
  t.add(sync_command("detach_case_source", handlers::sync::detach_case_source, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  t.add(sync_command("add_judicial_act", handlers::sync::add_judicial_act, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("date"), arg<std::string>("title"),
                     arg<std::string>("url")));
  // The note can be sent only here: add_judicial_act has no such key. An act that needs a note
  // from the start takes an add followed by an update with its id.
  t.add(sync_command("update_judicial_act", handlers::sync::update_judicial_act, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("date"), arg<std::string>("title"),
                     arg<std::string>("url"), arg<std::string>("note")));
  t.add(sync_command("delete_judicial_act", handlers::sync::delete_judicial_act, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("list_judicial_acts", text_reply(handlers::sync::list_judicial_acts), state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  // Seven strings follow the case id, from the label to the result link. The compiler sees no
  // difference between them, so a new field has to go in at the same position here and in the
  // handler. The table has no update for an instance; a change means deleting it and adding it
  // again.
  t.add(sync_command("add_case_instance", handlers::sync::add_case_instance, state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("label"), arg<std::string>("courtCode"),
                     arg<std::string>("courtName"), arg<std::string>("number"), arg<std::string>("date"),
                     arg<std::string>("result"), arg<std::string>("resultUrl")));
  t.add(sync_command("delete_case_instance", handlers::sync::delete_case_instance, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("list_case_instances", handlers::sync::list_case_instances, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));

  // Speech models and the transcription load
  using handlers::speech::SpeechPaths;
  using speech::worker::Worker;
  // State sources differ in type, so putting SpeechPaths and Worker in the wrong order fails to
  // compile, unlike two strings. The order still varies by handler: delete_recording below takes
  // the worker before the paths.
  t.add(sync_command("speech_status", handlers::speech::speech_status, state<SpeechPaths>("paths"),
                     state<Worker>("worker")));
  t.add(sync_command("download_speech_models", handlers::speech::download_speech_models, state<SpeechPaths>("paths"),
                     state<Worker>("worker")));
  // Bound to the worker alone and given no id, so the call cannot say which download it means.
  t.add(sync_command("cancel_speech_download", handlers::speech::cancel_speech_download, state<Worker>("worker")));
  t.add(sync_command("delete_speech_models", handlers::speech::delete_speech_models, state<SpeechPaths>("paths"),
                     state<Worker>("worker")));
  t.add(sync_command("set_speech_load", handlers::speech::set_speech_load, state<Worker>("worker"),
                     arg<std::string>("load")));

  // Recordings and transcripts
  t.add(async_command("add_recordings", handlers::speech::add_recordings, app(), state<db::Database>("db"),
                      state<SpeechPaths>("paths"), arg<std::int64_t>("caseId"), arg<std::vector<std::string>>("files"),
                      arg<std::string>("today")));
  // The mode, the number of speakers and the dictionary come with each call. case_dictionary below
  // is a separate command that goes by case id, while this one is given only the recording's id.
  t.add(sync_command("transcribe_recording", handlers::speech::transcribe_recording, state<db::Database>("db"),
                     state<Worker>("worker"), arg<std::int64_t>("id"), arg<std::string>("mode"),
                     arg<std::int64_t>("speakers"), arg<std::string>("dictionary"), arg<bool>("restart")));
  t.add(sync_command("cancel_transcription", handlers::speech::cancel_transcription, state<db::Database>("db"),
                     state<Worker>("worker"), arg<std::int64_t>("id")));
  // Handed the app instead of the database and SpeechPaths that add_recordings gets as separate
  // sources. A handler can look managed state up through the app, as set_tray_tooltip does with
  // try_state.
  t.add(async_command("recording_playback", handlers::speech::recording_playback, app(), arg<std::int64_t>("id")));
  // Needs all three shared objects: the database, the worker and the paths. Cancelling a
  // transcription, just above, does without the paths.
  t.add(sync_command("delete_recording", handlers::speech::delete_recording, state<db::Database>("db"),
                     state<Worker>("worker"), state<SpeechPaths>("paths"), arg<std::int64_t>("id")));
  t.add(sync_command("list_recordings", handlers::speech::list_recordings, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));
  t.add(sync_command("update_recording", handlers::speech::update_recording, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("name"), arg<std::string>("recordedAt")));
  t.add(sync_command("get_transcript", text_reply(handlers::speech::get_transcript), state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  t.add(sync_command("update_transcript_segment", handlers::speech::update_transcript_segment,
                     state<db::Database>("db"), arg<std::int64_t>("id"), arg<std::string>("text")));
  // The text, the mark and the speaker of a segment are changed by three separate commands. This
  // one sends the flag and the note together, so a caller changing one of them has to send the
  // other as well.
  t.add(sync_command("mark_transcript_segment", handlers::speech::mark_transcript_segment, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<bool>("important"), arg<std::string>("note")));
  // An empty speakerId is a value of its own, distinct from any speaker's number. A plain integer
  // could not express a segment without a speaker.
  t.add(sync_command("set_segment_speaker", handlers::speech::set_segment_speaker, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::optional<std::int64_t>>("speakerId")));
  t.add(sync_command("rename_speaker", handlers::speech::rename_speaker, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::int64_t>("recordingId"), arg<std::string>("name")));
  // Three integers in a row, with the recording last, whereas rename_speaker has it in the middle
  // after the id. A call with from = 4, into = 2 and recordingId = 9 reaches the handler as 4, 2,
  // 9.
  t.add(sync_command("merge_speakers", handlers::speech::merge_speakers, state<db::Database>("db"),
                     arg<std::int64_t>("from"), arg<std::int64_t>("into"), arg<std::int64_t>("recordingId")));
  t.add(sync_command("search_transcripts", text_reply(handlers::speech::search_transcripts), state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::string>("query")));
  t.add(sync_command("case_dictionary", handlers::speech::case_dictionary, state<db::Database>("db"),
                     arg<std::int64_t>("caseId")));

  // Document templates
  t.add(sync_command("list_templates", handlers::templates::list_templates, state<db::Database>("db")));
  // No sources, because the handler has no parameters. The reply keeps the order of the returned
  // vector of pairs.
  t.add(sync_command("list_template_placeholders", handlers::templates::list_template_placeholders));
  // The creation date is the caller's, passed as text after the name and the source path. All
  // three are strings, so their order has to follow upload_template's declaration.
  t.add(sync_command("upload_template", handlers::templates::upload_template, state<db::Database>("db"),
                     arg<std::string>("name"), arg<std::string>("srcPath"), arg<std::string>("createdAt")));
  t.add(sync_command("rename_template", handlers::templates::rename_template, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("name")));
  // Changes the file of an existing template by its id. It carries no name, and rename_template
  // carries no file, so changing both takes two calls.
  t.add(sync_command("replace_template_file", handlers::templates::replace_template_file, state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("srcPath")));
  t.add(sync_command("delete_template", handlers::templates::delete_template, state<db::Database>("db"),
                     arg<std::int64_t>("id")));
  // The case id comes before the template id, both as integers. With caseId = 12 and templateId =
  // 3 swapped in this list, the handler would look for template 12 and case 3. The current date is
  // also supplied by the caller.
  t.add(sync_command("generate_document", handlers::templates::generate_document, app(), state<db::Database>("db"),
                     arg<std::int64_t>("caseId"), arg<std::int64_t>("templateId"), arg<std::string>("destPath"),
                     arg<std::string>("today")));

  // Recordings and transcripts
  t.add(sync_command("export_transcript", handlers::speech::export_transcript, app(), state<db::Database>("db"),
                     arg<std::int64_t>("id"), arg<std::string>("format"), arg<std::string>("path"),
                     arg<bool>("timecodes")));

  // Phone records: the recordings key, the desktop's collection, the phone outbox
  {
    namespace phone = handlers::phone_records;
    using vendrix_client::Client;
    // The aliases end with this block. The same Client type is asked for under the label "client"
    // here and "account" in the cloud entries below.
    t.add(async_command("recordings_key_learn", phone::recordings_key_learn, app(), state<Client>("client"),
                        arg<std::string>("passphrase")));
    t.add(sync_command("recordings_key_known", phone::recordings_key_known, app()));
    // Shares the PhoneRecordsBusy state with phone_outbox_send, so a change to how one handler
    // uses it has to be checked against the other. Its five state sources must stay in the
    // handler's order.
    t.add(async_command("phone_recordings_collect", phone::phone_recordings_collect, app(), state<db::Database>("db"),
                        state<Client>("client"), state<handlers::PhoneRecordsBusy>("busy"),
                        state<handlers::speech::SpeechPaths>("paths"), state<speech::worker::Worker>("worker"),
                        arg<std::string>("today")));
    t.add(sync_command("phone_outbox", phone::phone_outbox, app()));
    // Gets the database but no Client, unlike the commands that remove and send outbox items.
    t.add(sync_command("phone_outbox_add", phone::phone_outbox_add, app(), state<db::Database>("db"),
                       arg<std::int64_t>("caseId"), arg<std::string>("sound"), arg<std::string>("name"),
                       arg<std::string>("recordedAt"), arg<std::int64_t>("durationMs")));
    // Outbox ids are strings, not the 64-bit integers used for cases, recordings and the other
    // records above. A number sent here would have the wrong type.
    t.add(async_command("phone_outbox_remove", phone::phone_outbox_remove, app(), state<Client>("client"),
                        arg<std::string>("id")));
    t.add(async_command("phone_outbox_send", phone::phone_outbox_send, app(), state<Client>("client"),
                        state<handlers::PhoneRecordsBusy>("busy")));
  }

  // Cloud synchronisation: the account view and the personal vault
  using Client = vendrix_client::Client;
  t.add(sync_command("get_cloud_account", handlers::cloud::get_cloud_account, state<db::Database>("db"),
                     state<Client>("account")));
  t.add(sync_command("cloud_session_changed", handlers::cloud::cloud_session_changed, app(), state<db::Database>("db"),
                     state<Client>("account")));
  // The passphrase comes with each call, here and when a conflict is resolved. get_cloud_account
  // and cloud_session_changed are bound without one.
  t.add(sync_command("cloud_sync_now", handlers::cloud::cloud_sync_now, state<db::Database>("db"),
                     state<Client>("account"), arg<std::string>("passphrase")));
  // The choice is read as its own type, not as free text. The remote version goes with it, so the
  // handler knows which version number the caller means.
  t.add(sync_command("cloud_resolve_sync_conflict", handlers::cloud::cloud_resolve_sync_conflict,
                     state<db::Database>("db"), state<Client>("account"), arg<std::string>("passphrase"),
                     arg<handlers::cloud::ConflictChoice>("choice"), arg<std::int64_t>("remoteVersion")));
  // The old passphrase comes first. Both are strings, so a swap would compile and offer the new
  // one as the old.
  t.add(sync_command("cloud_change_passphrase", handlers::cloud::cloud_change_passphrase, state<db::Database>("db"),
                     state<Client>("account"), arg<std::string>("oldPassphrase"), arg<std::string>("newPassphrase")));

  // Organisations and shared cases
  {
    namespace orgs = handlers::cloud_orgs;
    // The organisation handlers take the account first and the database, where they need it,
    // second. The personal vault entries above have these two the other way round.
    t.add(sync_command("list_cloud_orgs", orgs::list_cloud_orgs, state<Client>("account")));
    t.add(sync_command("create_cloud_org", orgs::create_cloud_org, state<Client>("account"), arg<std::string>("name"),
                       arg<std::string>("kind")));
    t.add(sync_command("list_cloud_org_members", orgs::list_cloud_org_members, state<Client>("account"),
                       arg<std::string>("orgId")));
    t.add(sync_command("list_cloud_org_cases", orgs::list_cloud_org_cases, state<Client>("account"),
                       state<db::Database>("db"), arg<std::string>("orgId")));
    // The case data is passed on as raw JSON, not read into db::models::Case as create_case does.
    // This entry therefore checks none of its fields.
    t.add(sync_command("create_cloud_org_case", orgs::create_cloud_org_case, state<Client>("account"),
                       state<db::Database>("db"), arg<std::string>("orgId"), arg<framework::Json>("data")));
    // Here "caseId" is a string, while the same key in the local case commands is an integer. The
    // two kinds of id cannot be exchanged. baseVersion is sent for an update only; creating a case
    // has none.
    t.add(sync_command("update_cloud_org_case", orgs::update_cloud_org_case, state<Client>("account"),
                       state<db::Database>("db"), arg<std::string>("orgId"), arg<std::string>("caseId"),
                       arg<framework::Json>("data"), arg<std::int64_t>("baseVersion")));
    // Sharing names the person by e-mail, but unsharing needs a user id, so a caller cannot undo a
    // share with the address alone. Neither command takes the organisation's id.
    t.add(sync_command("share_cloud_org_case", orgs::share_cloud_org_case, state<Client>("account"),
                       arg<std::string>("caseId"), arg<std::string>("email")));
    t.add(sync_command("unshare_cloud_org_case", orgs::unshare_cloud_org_case, state<Client>("account"),
                       arg<std::string>("caseId"), arg<std::string>("userId")));
  }

  // The caller gets the table by value and nothing is kept here, so a second call builds another,
  // independent table.
  return t;
}

}  // namespace dumvel
