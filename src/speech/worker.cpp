/*
 * Transcribes queued recordings one after another on a detached thread and runs model downloads on
 * threads of their own. enqueue() puts an id in the queue and wakes run_queue(), which pops it,
 * marks it as current and passes it to process(); that picks the settings, opens or reuses an
 * engine on a Host thread, runs the pipeline there and reports how it ended. Worker is a handle
 * over Shared, which the threads hold as well. A row must read "queued" or "running" before its id
 * is taken up, since process() passes over other statuses. Cancelling only raises a flag that is
 * handed to the running work.
 */
#include "speech/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "framework/runtime.hpp"

#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "transcripts/text.hpp"

namespace dumvel::speech::worker {

namespace fs = std::filesystem;
namespace recordings = repository::recordings;
using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

namespace {

// The shortest gap between two throttled progress events, for recognition and for downloads alike.
constexpr milliseconds kThrottle{700};

// Negative values become 0 and values past the 32-bit range stay at 4294967295, so a bad duration
// or progress in a row never wraps round.
std::uint32_t u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 4294967295));
}

// A mutex that cannot be locked ends the process with `what` on stderr: going on without the lock
// would leave the queue or the download slot unguarded.
template <class M>
std::unique_lock<M> lock_or_die(M& m, const char* what) {
  try {
    return std::unique_lock<M>(m);
  } catch (...) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// A thread of one scheduling class that runs what it is given, one task at a time, while
// the caller waits. The engine is made, used and destroyed there.
class Host {
 public:
  // The thread starts in the constructor body, when the mutex, the condition variable and the
  // queue already exist. The class is set before loop() takes a task, so threads made inside a
  // task start from it.
  Host(Priority priority, const PriorityControl& control) {
    thread_ = std::thread([this, priority, control] {
      framework::set_current_thread_name("speech-engine");
      if (control) control(priority);
      else apply_priority(priority);
      loop();
    });
  }
  // loop() returns only once the queue is empty, so tasks already accepted still run before join()
  // comes back.
  ~Host() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Blocks until `f` has run on the host thread and returns its result; an exception from `f` is
  // rethrown here through the future. Calling it from the host thread itself would wait for ever.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      // std::function needs a copyable target and a packaged_task can only be moved, so the queue
      // holds a reference to the caller's task. The wait in get() keeps that local in place while
      // the host works.
      tasks_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        // Empty here means stop_ is set: a stop takes effect only after the waiting tasks are
        // done.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run with the mutex released, so that a long task does not block a caller adding another.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// The host and its engine are set together and dropped together, the engine first and on the host
// thread. `mode`, `threads` and `priority` are the values it was opened with; process() compares
// them to decide whether it can be kept.
struct Held {
  std::unique_ptr<Host> host;
  std::unique_ptr<engine::Engine> engine;
  engine::Mode mode = engine::Mode::Accurate;
  std::int32_t threads = 0;
  Priority priority = Priority::Normal;
  pipeline::Window window;  // kept with the engine while recordings are queued
};

// `stage` is null in the events that close a run and a stage text while it goes on.
Json progress_event(std::int64_t id, const std::string& name, const char* status, std::uint32_t done,
                    std::uint32_t duration, std::optional<pipeline::Stage> stage, const std::string& error) {
  return Json{{"recordingId", id},
              {"name", name},
              {"status", status},
              {"doneMs", done},
              {"durationMs", duration},
              {"stage", stage ? Json(pipeline::stage_text(*stage)) : Json(nullptr)},
              {"error", error}};
}

// Splits at '\n' and drops one '\r' before it. Empty lines are kept: "a\r\nb\n" gives "a", "b" and
// "", and an empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace

// `queue` and `requeued` are guarded by queue_mutex and `download` by download_mutex. The atomics
// are also read without a lock, by cancel(), busy() and the running pipeline.
struct Worker::Shared {
  Options options;
  std::mutex queue_mutex;
  std::condition_variable wake;
  std::deque<std::int64_t> queue;
  std::set<std::int64_t> requeued;  // enqueued again while being transcribed
  // 0 means that nothing is being processed, so no recording may have the id 0.
  std::atomic<std::int64_t> current{0};
  std::atomic<bool> cancel{false};
  std::mutex download_mutex;
  // Null when no download runs. Each download gets a flag of its own, so an old cancel cannot
  // reach the next one.
  std::shared_ptr<std::atomic<bool>> download;
  std::atomic<std::uint8_t> load{static_cast<std::uint8_t>(Load::Normal)};

  void emit(const std::string& event, const Json& payload) const {
    if (options.emit) options.emit(event, payload);
  }

  void run_queue();
  void process(std::int64_t id, Held& held);
  void end_run(std::int64_t id, const char* status, const std::string& error, const std::string& name,
               std::uint32_t duration);
};

// Battery outweighs the chosen load. With 16 cores Normal gives 8, with 6 cores Fast gives 5, and
// Gentle on 2 cores comes to 0 and is raised to 1.
std::int32_t thread_count(std::size_t cores, Load load, bool on_battery) {
  std::size_t n;
  if (on_battery || load == Load::Gentle) n = cores / 4;
  else if (load == Load::Fast) n = cores > 0 ? cores - 1 : 0;
  else n = cores / 2;
  return static_cast<std::int32_t>(std::clamp<std::size_t>(n, 1, 8));
}

// Sets 1100 MiB aside and allows a minute for every 35 MiB beyond, between 5 and 20 minutes. For
// 1500 MiB that is 400 / 35 = 11 minutes, or 660 seconds; from 1800 MiB on it stays at 1200. An
// unknown amount gives 10 minutes.
std::uint64_t window_seconds(std::uint64_t available_mb) {
  if (available_mb == 0) return 600;
  const std::uint64_t spare = available_mb > 1100 ? available_mb - 1100 : 0;
  return 60 * std::min<std::uint64_t>(20, std::max<std::uint64_t>(5, spare / 35));
}

void apply_priority(Priority priority) {
  // These policies take no static priority, so the parameter has to stay 0.
  sched_param param{};
  const int policy = priority == Priority::Idle ? SCHED_IDLE : priority == Priority::BelowNormal ? SCHED_BATCH : SCHED_OTHER;
  (void)pthread_setschedparam(pthread_self(), policy, &param);
}

Opener pack_opener(fs::path pack_dir, std::vector<models::ModelFile> files) {
  return [dir = std::move(pack_dir), files = std::move(files)](engine::Mode mode, std::int32_t threads)
             -> std::expected<std::unique_ptr<engine::Engine>, std::string> {
    // Looked at first, so an incomplete pack is refused without reading the files that are there.
    if (!models::missing(files, dir).empty()) return std::unexpected(kModelsMissing);
    // A damaged model can end the process inside the library: check every byte first.
    auto removed = models::verify(files, dir);
    // A failed check and a non-empty list lead to the same answer: the pack is no longer whole.
    if (!removed || !removed->empty()) return std::unexpected(kModelsMissing);
    auto opened = engine::open(engine::ModelPaths::in_dir(dir), mode, threads);
    if (opened) return opened;
    // Files nobody vouched for were taken by their size alone: these are not the models.
    (void)models::forget(files, dir);
    return std::unexpected(opened.error() + kDownloadAgain);
  };
}

// Never returns. The engine outlives a recording only while another one waits; as soon as the
// queue is empty it is dropped, which gives its memory back.
void Worker::Shared::run_queue() {
  Held held;
  for (;;) {
    std::int64_t id = 0;
    {
      auto lock = lock_or_die(queue_mutex, "queue");
      while (queue.empty()) {
        if (held.engine) {
          // The engine has to be destroyed on the thread that made it, so this comes before the
          // host is joined. queue_mutex is held meanwhile, and enqueue() waits until the engine is
          // gone.
          held.host->run([&] { held.engine.reset(); });
          held.host.reset();
          held.window = {};
        }
        wake.wait(lock);
      }
      id = queue.front();
      queue.pop_front();
      // Both under the lock: a cancel that comes right after the pop is never erased.
      current = id;
      cancel = false;
    }
    process(id, held);
    {
      auto lock = lock_or_die(queue_mutex, "queue");
      // Cleared under the same lock that enqueue() takes: a request for this id lands either in
      // `requeued`, read just below, or straight in the queue, and none falls between.
      current = 0;
      // "Продолжить" pressed while this run was ending: its request runs now.
      if (requeued.erase(id) > 0 && std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
    }
  }
}

// The last status of a run. A row already queued again by the user keeps that status,
// so the request waiting in the queue is not passed over.
void Worker::Shared::end_run(std::int64_t id, const char* status, const std::string& error, const std::string& name,
                             std::uint32_t duration) {
  auto& db = *options.db;
  (void)db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto row = recordings::find(c, id);
    // A row that is gone or unreadable is left alone as well. The event below is still sent with
    // the run's own status.
    if (!row || !*row || (*row)->status == "queued") return {};
    return recordings::set_status(c, id, status, error);
  });
  // The progress is read back from the row, not taken from the last event; a failed read reports
  // 0.
  auto again = db.read([&](db::Connection& c) { return recordings::get(c, id); });
  const std::uint32_t done = again ? u32(again->progress_ms) : 0;
  emit("speech-progress", progress_event(id, name, status, done, duration, std::nullopt, error));
}

void Worker::Shared::process(std::int64_t id, Held& held) {
  auto& db = *options.db;
  auto found = db.read([&](db::Connection& c) { return recordings::find(c, id); });
  if (!found || !*found) return;
  const auto rec = **found;
  // "running" is accepted because a run that was cut short leaves its row so. Rows with another
  // status, such as one canceled while waiting, are skipped without an event.
  if (rec.status != "queued" && rec.status != "running") return;
  const std::uint32_t duration = u32(rec.duration_ms);
  const std::uint32_t start = u32(rec.progress_ms);
  auto running = db.write([&](db::Connection& c) { return recordings::set_status(c, id, "running", ""); });
  if (!running) return;
  emit("speech-progress", progress_event(id, rec.name, "running", start, duration, pipeline::Stage::Listening, ""));

  // Battery and load are read once per recording, so a change during a run counts from the next
  // one.
  const auto first = options.machine();
  const Load current_load = static_cast<Load>(load.load());
  const std::int32_t threads = thread_count(first.cores, current_load, first.on_battery);
  const engine::Mode mode = rec.mode == "fast" ? engine::Mode::Fast : engine::Mode::Accurate;
  const Priority priority =
      first.on_battery || current_load == Load::Gentle ? Priority::Idle : Priority::BelowNormal;

  // Threads and scheduling class are fixed when the engine is opened, so a difference in one of
  // them forces a new host and engine.
  const bool reuse = held.engine && held.mode == mode && held.threads == threads && held.priority == priority;
  if (!reuse) {
    if (held.engine) {
      held.host->run([&] { held.engine.reset(); });
    }
    held.host.reset();
    held.window = {};  // it goes with the engine, before the memory check
    // Measured again after the old engine is gone, so its memory counts as free. 0 means unknown
    // and is let through; 1199 MiB is refused and 1200 accepted.
    const std::uint64_t free_mb = options.machine().available_mb;
    if (free_mb >= 1 && free_mb <= 1199) {
      end_run(id, "failed",
              fmt::format("Мало свободной памяти ({} МБ) — закройте лишние программы и нажмите «Продолжить»", free_mb),
              rec.name, duration);
      return;
    }
    // Local until the engine is open: on a failure it is joined on return, and `held` stays empty
    // for the next recording.
    auto host = std::make_unique<Host>(priority, options.priority);
    auto opened = host->run([&] { return options.opener(mode, threads); });
    if (!opened) {
      end_run(id, "failed", opened.error(), rec.name, duration);
      return;
    }
    held = Held{std::move(host), std::move(*opened), mode, threads, priority, {}};
  }

  std::vector<std::string> texts;
  auto the_case = db.read([&](db::Connection& c) { return repository::cases::get(c, rec.case_id); });
  // The names in the case become dictionary words for the recogniser. When the case cannot be
  // read, the recording's own dictionary is used alone.
  if (the_case) {
    texts = {the_case->client,     the_case->opponent.value_or(""), the_case->opponent_lawyer.value_or(""),
             the_case->judge,      the_case->court,                 the_case->lower_judge,
             the_case->lower_court, the_case->title};
  }
  for (auto& line : lines_of(rec.dictionary)) texts.push_back(std::move(line));

  pipeline::Job job;
  job.recording_id = id;
  job.path = rec.path;
  // Without a positive hint the job's default stands.
  if (rec.speakers_hint > 0) job.speakers_hint = rec.speakers_hint;
  job.dictionary = transcripts::text::dictionary_words(texts);
  // Asked once more because the opened engine has taken its share by now.
  job.window_seconds = window_seconds(options.machine().available_mb);
  job.resume_ms = start;

  // Dated one interval back, so the first event does not have to wait.
  auto last_sent = options.clock() - kThrottle;
  // The other stages restart the interval, so "listening" just before the first chunk
  // would otherwise swallow it: the first "recognizing" of a run always goes out.
  bool recognizing_sent = false;
  // Only repeated "recognizing" events are held back. At 0, 300 and 800 ms the first and the third
  // go out; a dropped one does not move last_sent, so the gap is counted from the last event sent.
  const pipeline::ProgressFn on_progress = [&](const pipeline::Progress& p) {
    const auto now = options.clock();
    const bool recognizing = p.stage == pipeline::Stage::Recognizing;
    if (recognizing && recognizing_sent && now - last_sent < kThrottle) return;
    recognizing_sent = recognizing_sent || recognizing;
    last_sent = now;
    emit("speech-progress", progress_event(id, rec.name, "running", p.done_ms, duration, p.stage, ""));
  };
  // Waits for the whole run, so the locals captured by reference outlive their use on the host
  // thread.
  const auto result = held.host->run(
      [&] { return pipeline::run(db, *held.engine, *options.source, job, cancel, on_progress, held.window); });

  // Failure and cancellation go through end_run(), which writes the status. For Done only the
  // event is sent here, with the full duration as progress.
  if (!result) {
    end_run(id, "failed", result.error(), rec.name, duration);
  } else if (*result == pipeline::Outcome::Done) {
    emit("speech-progress", progress_event(id, rec.name, "done", duration, duration, std::nullopt, ""));
  } else if (*result == pipeline::Outcome::Canceled) {
    end_run(id, "canceled", "", rec.name, duration);
  }
}

std::expected<Worker, std::string> Worker::start(Options options) {
  auto shared = std::make_shared<Shared>();
  // Filled before the thread starts and not changed afterwards, so the threads read it without a
  // lock.
  shared->options = std::move(options);
  try {
    std::thread([shared] {
      framework::set_current_thread_name("speech");
      shared->run_queue();
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("start the speech thread"));
  }
  return Worker(shared);
}

// If the unfinished rows cannot be read, nothing is queued.
void Worker::resume(db::Database& db) const {
  auto ids = db.read([&](db::Connection& c) { return recordings::unfinished(c); });
  if (!ids) return;
  for (auto id : *ids) enqueue(id);
}

// An id waits in the queue at most once. The one being transcribed is noted in `requeued` instead,
// and run_queue() puts it back when the run ends.
void Worker::enqueue(std::int64_t id) const {
  auto lock = lock_or_die(s_->queue_mutex, "queue");
  if (id == s_->current.load()) {
    s_->requeued.insert(id);
  } else if (std::find(s_->queue.begin(), s_->queue.end(), id) == s_->queue.end()) {
    s_->queue.push_back(id);
  }
  s_->wake.notify_all();
}

// True only when the recording is being transcribed now and has been told to stop. One that merely
// waited is taken out of the queue and gives false; its row is not touched here, so the caller has
// to set the status.
bool Worker::cancel(std::int64_t id) const {
  {
    auto lock = lock_or_die(s_->queue_mutex, "queue");
    s_->queue.erase(std::remove(s_->queue.begin(), s_->queue.end(), id), s_->queue.end());
    s_->requeued.erase(id);
  }
  if (s_->current.load() != id) return false;
  s_->cancel = true;
  return true;
}

bool Worker::busy() const {
  if (s_->current.load() != 0) return true;
  auto lock = lock_or_die(s_->queue_mutex, "queue");
  return !s_->queue.empty();
}

bool Worker::downloading() const {
  auto lock = lock_or_die(s_->download_mutex, "download");
  return s_->download != nullptr;
}

// The slot stays taken until the download thread has noticed the flag and finished.
void Worker::cancel_download() const {
  auto lock = lock_or_die(s_->download_mutex, "download");
  if (s_->download) *s_->download = true;
}

Load Worker::load() const { return static_cast<Load>(s_->load.load()); }
// Read by process() at the start of a recording; a run in progress keeps its threads.
void Worker::set_load(Load load) const { s_->load = static_cast<std::uint8_t>(load); }

bool Worker::download(const fs::path& pack_dir) const {
  return download(pack_dir, models::catalog().files, models::mirror_base());
}

bool Worker::download(const fs::path& pack_dir, std::vector<models::ModelFile> files, std::optional<std::string> mirror,
                      models::Limits limits) const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto lock = lock_or_die(s_->download_mutex, "download");
    // Checked and claimed under one lock, so two callers cannot both start a download.
    if (s_->download) return false;
    s_->download = flag;
  }
  auto shared = s_;
  try {
    std::thread([shared, pack_dir, files = std::move(files), mirror = std::move(mirror), flag, limits] {
      framework::set_current_thread_name("speech-download");
      auto last_sent = shared->options.clock() - kThrottle;
      const auto on_progress = [&](std::uint64_t done, std::uint64_t total) {
        const auto now = shared->options.clock();
        // The event with done == total passes the throttle, so the display reaches the end.
        if (done != total && now - last_sent < kThrottle) return;
        last_sent = now;
        shared->emit("speech-download", Json{{"done", done}, {"total", total}, {"finished", false}, {"error", ""}});
      };
      const auto result = models::download(files, pack_dir, mirror, on_progress, *flag, limits);
      {
        // The slot is freed before the closing event, so a listener can start another download in
        // answer to it.
        auto lock = lock_or_die(shared->download_mutex, "download");
        shared->download.reset();
      }
      // The closing event carries no byte counts; an empty error means success.
      shared->emit("speech-download", Json{{"done", 0},
                                           {"total", 0},
                                           {"finished", true},
                                           {"error", result ? std::string() : result.error().display()}});
    }).detach();
  } catch (const std::system_error&) {
    // No thread will clear the slot, so it is given back here; otherwise later downloads would be
    // refused.
    auto lock = lock_or_die(s_->download_mutex, "download");
    s_->download.reset();
    return false;
  }
  return true;
}

}  // namespace dumvel::speech::worker
