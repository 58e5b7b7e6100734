// The court sync commands of the case page: the court check of a case and the import of a
// saved card page, the review list of proposals and their application or rejection, the
// case's link to its court card, its judicial acts and its court instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "framework/app.hpp"
#include "sync/site.hpp"

namespace dumvel::handlers::sync {

namespace site = dumvel::sync::site;
using db::models::CaseInstance;
using db::models::CaseSource;
using db::models::CaseSourceInput;
using db::models::JudicialAct;
using db::models::SyncProposal;
using db::models::SyncRunReport;

inline constexpr const char* kAlreadyResolved = "Предложение уже обработано";

// --- proposals ---------------------------------------------------------------------------

// Every proposal of the case, pending first, newest first.
std::expected<std::vector<SyncProposal>, std::string> list_sync_proposals(db::Database& db, std::int64_t case_id);
// Applies one pending proposal; a resolved one is refused with kAlreadyResolved.
std::expected<void, std::string> apply_sync_proposal(db::Database& db, std::int64_t id);
// Applies every pending proposal of the case, oldest first, so that of two runs' twins the
// newer value is the one left; answers how many. The first failure is the answer and,
// the write being undone, leaves every proposal pending.
std::expected<std::uint32_t, std::string> apply_all_sync_proposals(db::Database& db, std::int64_t case_id);
// Rejects a pending proposal; an unknown or resolved id changes nothing.
std::expected<void, std::string> reject_sync_proposal(db::Database& db, std::int64_t id);

// --- sync run and card import ------------------------------------------------------------

// Status words of a court check.
inline constexpr const char* kOk = "ok";
inline constexpr const char* kNotConfigured = "not_configured";
inline constexpr const char* kFetchError = "fetch_error";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kBlocked = "blocked";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kParseError = "parse_error";

// Report messages, and the shorter forms stored on the case source.
inline constexpr const char* kNoSource = "Дело не привязано к карточке на сайте суда";
inline constexpr const char* kNoSourceForFile = "Сначала привяжите дело к суду";
inline constexpr const char* kNoCardLink = "Для синхронизации нужна ссылка на карточку дела на сайте суда";
inline constexpr const char* kCardNotFound = "Карточка дела не найдена на сайте суда";
inline constexpr const char* kCardNotFoundStored = "Карточка дела не найдена";
inline constexpr const char* kSiteCheck =
    "Сайт суда просит пройти проверку — откройте карточку в браузере, сохраните страницу и выберите файл";
inline constexpr const char* kSiteCheckStored = "Сайт суда просит пройти проверку";
inline constexpr const char* kSiteDown = "Сайт суда временно недоступен — попробуйте ещё раз через минуту";
inline constexpr const char* kSiteDownStored = "Сайт суда временно недоступен";
inline constexpr const char* kUnreadableCard = "Не удалось разобрать карточку дела";
inline constexpr const char* kNotAPortalCard = "Это не карточка дела портала судов общей юрисдикции города Москвы";
inline constexpr const char* kNewProposals = "Новых предложений: ";
inline constexpr const char* kNewProposalsStored = "новых предложений: ";
inline constexpr const char* kNoChanges = "Изменений нет";
inline constexpr const char* kTaskDied = "Задача синхронизации прервана: ";
inline constexpr const char* kRenderRetry = ") — можно попробовать ещё раз или выбрать файл страницы вручную";

// The saved-page checks of read_card_html_file.
inline constexpr const char* kPickHtmlFile = "Выберите сохранённую страницу карточки дела (.html)";
inline constexpr const char* kNotACardPage = "Это не похоже на сохранённую страницу карточки дела";
inline constexpr const char* kCannotRead = "не удалось прочитать файл: ";
inline constexpr std::uintmax_t kMaxPageFile = 20u * 1024 * 1024;

// "Ссылка должна вести на карточку дела на сайте суда (<federal>, <magistrates>, <Moscow
// portal>, <card file>)" with the hosts in force.
std::string card_link_message();

// The court check of one case: its card fetched over HTTP on the runtime's blocking pool
// (or rendered), parsed and imported. Failures of the site are reports; storage failures
// are the error text.
std::expected<SyncRunReport, std::string> run_case_sync(framework::App& app, db::Database& db, std::int64_t case_id);
// A saved card page fed through the same import.
std::expected<SyncRunReport, std::string> ingest_card_html(db::Database& db, std::int64_t case_id,
                                                           const std::string& html);
// The text of a saved card page file (.html or .htm, at most 20 MiB).
std::expected<std::string, std::string> read_card_html_file(const std::string& path);

// What a check started on: the case's source as it was read, and the database it was read
// from. A fetch or a render takes its time; the result is stored only while both still hold
// (the same source with the same link and provider, and no restore or cloud pull since), or it
// would land on whatever took their place.
struct Check {
  CaseSource source;
  std::uint64_t generation = 0;
};

// A check whose world changed while it ran stores nothing and answers one of these.
inline constexpr const char* kSourceChanged =
    "Пока шла проверка, привязку дела к карточке суда изменили — результат не сохранён, запустите проверку ещё раз";
inline constexpr const char* kStoppedAtQuit = "Программа закрывается — проверка прервана, результат не сохранён";
inline constexpr const char* kDatabaseReplaced =
    "Пока шла проверка, данные заменили (восстановление копии или загрузка с сервера) — результат не сохранён, "
    "запустите проверку ещё раз";

// Parses the page by the source's provider and, unless the card is empty, stores its
// proposals, acts, instances and the source's status in one write.
std::expected<SyncRunReport, std::string> process_card_html(db::Database& db, const Check& check,
                                                            std::string_view html);
// Records the outcome of a check on the source; a failed write is ignored. The one error is
// a world that changed: then nothing is recorded.
std::expected<void, std::string> finish(db::Database& db, const Check& check, std::string_view status,
                                        std::string_view message);
// A report without proposals, new kinds or new acts.
SyncRunReport report(std::string_view status, std::string_view message);
// A link of the card made absolute against the card's own link: taken from the site's
// root, never from the card's folder. Links that are already absolute stay as they are.
std::string abs_url(const std::optional<std::string>& base, std::string_view link);

// --- render branch ----------------------------------------------------------------------

// A card that is read in a render window instead of over HTTP. The page script is the render
// layer's, chosen by the site kind.
struct RenderJob {
  site::CourtSite site = site::CourtSite::Magistrate;
  std::chrono::milliseconds timeout{0};  // the render layer's limit for the kind
  std::string url;  // the card link as stored
  std::string failure_text;
  bool visible = true;
  bool accept_certificate_errors = false;
  bool operator==(const RenderJob&) const = default;
};

inline constexpr const char* kRenderWaitFailed = "Не удалось дождаться загрузки карточки суда";
inline constexpr const char* kRenderAutoFailed = "Не удалось автоматически загрузить карточку";

// The render settings of a site kind read in a window; none for a kind fetched over HTTP.
std::optional<RenderJob> render_job(site::CourtSite site, bool kad_arbitr_provider, const std::string& url);
// Renders the card and imports the page; a failed render is a "blocked" report.
std::expected<SyncRunReport, std::string> render_and_sync(framework::App& app, db::Database& db, const Check& check,
                                                          const RenderJob& job);

// --- case source, judicial acts, court instances ------------------------------------------

std::expected<std::optional<CaseSource>, std::string> get_case_source(db::Database& db, std::int64_t case_id);
std::expected<std::vector<CaseSource>, std::string> list_case_sources(db::Database& db);
// Links the case to its court card, replacing an earlier link in place (same id, pending
// proposals kept, last check cleared). A non-blank link must lead to a known court site.
std::expected<CaseSource, std::string> attach_case_source(db::Database& db, std::int64_t case_id,
                                                          const CaseSourceInput& input);
// Removes the link and every proposal of it; acts and instances stay.
std::expected<void, std::string> detach_case_source(db::Database& db, std::int64_t case_id);

std::expected<void, std::string> add_judicial_act(db::Database& db, std::int64_t case_id, const std::string& date,
                                                  const std::string& title, const std::string& url);
// An act from the court keeps its date, title and address: only the note changes.
std::expected<JudicialAct, std::string> update_judicial_act(db::Database& db, std::int64_t id,
                                                            const std::string& date, const std::string& title,
                                                            const std::string& url, const std::string& note);
std::expected<void, std::string> delete_judicial_act(db::Database& db, std::int64_t id);
std::expected<std::vector<JudicialAct>, std::string> list_judicial_acts(db::Database& db, std::int64_t case_id);

std::expected<void, std::string> add_case_instance(db::Database& db, std::int64_t case_id, const std::string& label,
                                                   const std::string& court_code, const std::string& court_name,
                                                   const std::string& number, const std::string& date,
                                                   const std::string& result, const std::string& result_url);
std::expected<void, std::string> delete_case_instance(db::Database& db, std::int64_t id);
std::expected<std::vector<CaseInstance>, std::string> list_case_instances(db::Database& db, std::int64_t case_id);

}  // namespace dumvel::handlers::sync
