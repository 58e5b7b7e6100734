/*
 * Turns a recording into stored replies, one window of samples at a time, and then settles who its
 * speakers are. Each pass of run fills the buffer, finds speech, chooses a cut, recognises the
 * chunks before it, ties the window's speakers to the stored ones and appends the replies with the
 * window's end. Samples after the cut move to the front for the next pass, and `position` holds
 * the time in milliseconds of the buffer's first sample. When the source ends, finish merges
 * speakers across the whole recording. Writes go through write_if_present, so a deleted recording
 * ends the run as Gone.
 */
#include "speech/pipeline.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>

#include "repository/recordings.hpp"
#include "transcripts/cluster.hpp"
#include "transcripts/text.hpp"

namespace dumvel::speech::pipeline {

namespace recordings = repository::recordings;
using engine::Range;
using transcripts::text::Turn;
using transcripts::text::Word;

namespace {

constexpr float kLinkThreshold = 0.6f;
constexpr std::uint64_t kMaxSmallMs = 15000;

// At 16 kHz a millisecond is 16 samples; a remainder is dropped, so 40 samples give 2.
std::uint32_t ms(std::size_t samples) { return static_cast<std::uint32_t>(samples / 16); }

// The text has no zone offset. localtime_r fills the local tm, so threads do not share a result.
std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A write that first makes sure the recording is still there: a deletion that slipped in
// between ends the run as gone, never as a failed foreign key. True when it was written.
template <class F>
std::expected<bool, std::string> write_if_present(db::Database& db, std::int64_t id, F&& body) {
  // The lookup and the body share one write callback. Callers turn false into Outcome::Gone and an
  // error into a failed run.
  auto written = db.write([&](db::Connection& conn) -> std::expected<bool, db::DbError> {
    auto found = recordings::find(conn, id);
    if (!found || !*found) return false;
    if (auto done = body(conn); !done) return std::unexpected(done.error());
    return true;
  });
  if (!written) return std::unexpected(written.error().display());
  return *written;
}

// Speaker numbers need not be consecutive, so they are collected and counted; the highest number
// would not do.
std::size_t distinct_speakers(std::span<const Turn> turns) {
  std::vector<std::size_t> seen;
  for (const auto& t : turns)
    if (std::find(seen.begin(), seen.end(), t.speaker) == seen.end()) seen.push_back(t.speaker);
  return seen.size();
}

// One window's speakers: their voices, matched to the stored ones and stored, then each
// word's speaker id. Gone when the recording disappeared before the write.
struct SpeakerStep {
  db::Database& db;
  engine::Engine& engine;
  const Job& job;
  // Turn times count from the start of this span until run shifts them by `position`; word times
  // already count from the start of the recording.
  std::span<const float> window;  // the processed samples, up to the cut
  std::uint32_t position;
  std::vector<float>& print;  // one speaker's samples for its voice print, kept for the run

  std::expected<std::optional<std::vector<std::optional<std::int64_t>>>, std::string> run(std::span<const Word> words,
                                                                                         std::vector<Turn> turns);
};

std::expected<std::optional<std::vector<std::optional<std::int64_t>>>, std::string> SpeakerStep::run(
    std::span<const Word> words, std::vector<Turn> turns) {
  // The sorted list without repeats fixes the order for the rest of the method: fresh[i], links[i]
  // and ids[i] all belong to speakers[i].
  std::vector<std::size_t> speakers;
  for (const auto& t : turns) speakers.push_back(t.speaker);
  std::sort(speakers.begin(), speakers.end());
  speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());

  // Each speaker's longest turns, up to 30 s of them, make its voice print.
  std::vector<transcripts::cluster::Voice> fresh;
  for (std::size_t speaker : speakers) {
    std::vector<const Turn*> own;
    for (const auto& t : turns)
      if (t.speaker == speaker) own.push_back(&t);
    std::stable_sort(own.begin(), own.end(), [](const Turn* a, const Turn* b) {
      // Widened to a signed 64-bit type before subtracting, so that a turn with its end before its
      // start sorts last and does not wrap to a huge length.
      return static_cast<std::int64_t>(a->end_ms) - a->start_ms > static_cast<std::int64_t>(b->end_ms) - b->start_ms;
    });
    print.clear();
    for (const Turn* t : own) {
      // Clamped to the window, since a turn may reach past its last sample. One that starts beyond
      // it then adds nothing.
      const std::size_t from = std::min<std::size_t>(std::size_t{t->start_ms} * 16, window.size());
      const std::size_t to = std::min<std::size_t>(std::size_t{t->end_ms} * 16, window.size());
      if (to > from) print.insert(print.end(), window.begin() + from, window.begin() + to);
      // Tested after the whole turn has been added, so the print can be longer than kPrintSamples
      // by part of the last turn.
      if (print.size() >= kPrintSamples) break;
    }
    auto embedding = engine.voice_print(print);
    // A speaker without a voice print still gets an entry, with an empty embedding; skipping it
    // would shift the indexes of those after it.
    fresh.push_back({embedding.value_or(std::vector<float>{}), static_cast<float>(print.size()) / 16000.0f});
  }

  auto known = db.read([&](db::Connection& c) { return recordings::voices(c, job.recording_id); });
  if (!known) return std::unexpected(known.error().display());
  std::vector<transcripts::cluster::Voice> known_voices;
  // Keeps the order of `known`, because the links returned below are indexes into this list and
  // are used to look up the stored id.
  for (const auto& [id, voice] : *known) known_voices.push_back(voice);
  std::vector<transcripts::cluster::Embedding> embeddings;
  for (const auto& v : fresh) embeddings.push_back(v.embedding);
  const auto links = transcripts::cluster::link(known_voices, embeddings, kLinkThreshold);

  std::vector<std::int64_t> ids(speakers.size());
  auto written = write_if_present(db, job.recording_id, [&](db::Connection& c) -> std::expected<void, db::DbError> {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (i < links.size() && links[i]) {
        // A copy: the stored voice is extended with the new seconds here and then saved under its
        // old id.
        auto [known_id, voice] = (*known)[*links[i]];
        voice.absorb(fresh[i].embedding, fresh[i].seconds);
        if (auto set = recordings::set_voice(c, known_id, voice); !set) return std::unexpected(set.error());
        ids[i] = known_id;
      } else {
        // An empty embedding is stored as no voice at all, though the speaker still receives an id
        // for its words.
        const auto voice = fresh[i].embedding.empty() ? std::nullopt : std::optional<transcripts::cluster::Voice>(fresh[i]);
        auto added = recordings::add_speaker(c, job.recording_id, voice);
        if (!added) return std::unexpected(added.error());
        ids[i] = *added;
      }
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::nullopt;

  // Must follow the voice prints, which cut samples by window time. From here on the turns use
  // recording time like the words: at position 60000, a start of 500 becomes 60500.
  for (auto& t : turns) {
    t.start_ms += position;
    t.end_ms += position;
  }
  const auto local = transcripts::text::assign_speakers(words, turns);
  std::vector<std::optional<std::int64_t>> out(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (!local[w]) continue;
    // Finds the speaker's index by binary search, which relies on the sorting above. With speakers
    // {0, 2} and ids {11, 12}, a word of speaker 2 gets 12; a word without a speaker stays unset.
    const auto at = std::lower_bound(speakers.begin(), speakers.end(), *local[w]);
    if (at != speakers.end() && *at == *local[w]) out[w] = ids[static_cast<std::size_t>(at - speakers.begin())];
  }
  return out;
}

// The end of the recording: small speakers absorbed, the rest merged down to the hint.
std::expected<Outcome, std::string> finish(db::Database& db, const Job& job) {
  auto present = db.read([&](db::Connection& c) { return recordings::find(c, job.recording_id); });
  if (!present || !*present) return Outcome::Gone;
  auto known = db.read([&](db::Connection& c) { return recordings::voices(c, job.recording_id); });
  if (!known) return std::unexpected(known.error().display());
  auto speech = db.read([&](db::Connection& c) { return recordings::speech_by_speaker(c, job.recording_id); });
  if (!speech) return std::unexpected(speech.error().display());

  std::uint64_t total = 0;
  for (const auto& [id, spoken] : *speech) total += spoken;
  // A speaker counts as small by a twentieth of all speech, but by no more than 15 s: 120000 ms of
  // speech give a limit of 6000, while 600000 would give 30000 and is held at 15000.
  const std::uint64_t limit = std::min(total / 20, kMaxSmallMs);

  std::vector<std::pair<transcripts::cluster::Voice, std::uint64_t>> weighed;
  for (const auto& [id, voice] : *known) {
    const auto it = speech->find(id);
    // A speaker with no recorded speech weighs 0.
    weighed.emplace_back(voice, it == speech->end() ? 0 : it->second);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> merges;
  std::vector<bool> absorbed(known->size(), false);
  for (const auto& [from, into] : transcripts::cluster::absorb_small(weighed, limit)) {
    // absorb_small answers with indexes into `weighed`, which has the order of `known`, so they
    // translate directly to speaker ids.
    merges.emplace_back((*known)[from].first, (*known)[into].first);
    absorbed[from] = true;
  }
  // Absorbed speakers are left out before merging down, so they do not count against the hint. The
  // id list runs beside the voices, since the indexes shift once some are gone.
  std::vector<std::int64_t> remaining_ids;
  std::vector<transcripts::cluster::Voice> remaining;
  for (std::size_t i = 0; i < known->size(); ++i) {
    if (absorbed[i]) continue;
    remaining_ids.push_back((*known)[i].first);
    remaining.push_back((*known)[i].second);
  }
  // Without a hint, or with no more speakers than it names, nothing further is merged.
  if (job.speakers_hint && remaining.size() > static_cast<std::uint64_t>(*job.speakers_hint)) {
    for (const auto& [from, into] : transcripts::cluster::merge_down(remaining, static_cast<std::size_t>(*job.speakers_hint)))
      merges.emplace_back(remaining_ids[from], remaining_ids[into]);
  }
  const std::string finished_at = local_now();
  auto written = write_if_present(db, job.recording_id, [&](db::Connection& c) {
    return recordings::finish(c, job.recording_id, merges, finished_at);
  });
  if (!written) return std::unexpected(written.error());
  return *written ? Outcome::Done : Outcome::Gone;
}

}  // namespace

const char* stage_text(Stage stage) {
  switch (stage) {
    case Stage::Listening:
      return "listening";
    case Stage::Recognizing:
      return "recognizing";
    case Stage::Speakers:
      return "speakers";
    case Stage::Finishing:
      return "finishing";
  }
  return "listening";
}

// Chooses where the window ends, preferably in silence so that no word is split. It aims at kTail
// before the end, as speech near the edge may go on in samples not yet read. For a target of 1000
// and ranges {100, 600} and {900, 1200}, the middle of the gap is 750, rounded down to 736. At the
// end of the source everything is taken.
std::size_t cut_of(std::span<const Range> ranges, std::size_t buffer_len, bool end) {
  if (end) return buffer_len;
  const std::size_t target = buffer_len > kTail ? buffer_len - kTail : 0;
  std::size_t cut = target;
  std::size_t previous_end = 0;
  for (const auto& [start, stop] : ranges) {
    if (start >= target) {
      // The target lies in silence: the cut goes halfway between the last speech and the target.
      // An end of 600 and a target of 1000 give 800.
      cut = (previous_end + target) / 2;
      break;
    }
    if (stop > target) {  // the target lies inside this range: cut in the silence before it
      // Speech that began in the first range has no silence after earlier speech to fall back on,
      // so it is cut at the target itself.
      cut = previous_end == 0 ? target : (previous_end + start) / 2;
      break;
    }
    previous_end = stop;
  }
  // A whole number of milliseconds keeps `position` exact from window to window; dropped
  // remainders would add up. At least 16 samples are taken, if there are that many, so that each
  // pass moves forward.
  cut = cut / 16 * 16;
  return std::min(std::max<std::size_t>(cut, 16), buffer_len);
}

std::vector<Range> split_long(std::span<const Range> ranges) {
  // Padding adds kPad on each side, so a piece of this length stays within kMaxChunk.
  constexpr std::size_t kPiece = kMaxChunk - 2 * kPad;
  std::vector<Range> out;
  for (auto [start, stop] : ranges) {
    // The comparison is strict, so the last piece is never empty. With a piece of 10, {0, 25}
    // gives {0, 10}, {10, 20} and {20, 25}, while {0, 20} gives two pieces.
    while (stop > start + kPiece) {
      out.emplace_back(start, start + kPiece);
      start += kPiece;
    }
    out.emplace_back(start, stop);
  }
  return out;
}

// Widens each range by kPad, keeps it within the window and joins close neighbours while the
// result stays within kMaxChunk. Speech from the cut onwards is left for the next window. The
// ranges must come in order of time, as each is compared with the last chunk alone.
std::vector<Range> chunks_of(std::span<const Range> ranges, std::size_t cut) {
  std::vector<Range> chunks;
  for (const auto& [start, stop] : ranges) {
    if (start >= cut) continue;
    const std::size_t end = std::min(stop, cut);
    const std::size_t padded_start = start > kPad ? start - kPad : 0;
    const std::size_t padded_end = std::min(end + kPad, cut);
    if (padded_start >= padded_end) continue;
    if (!chunks.empty() && padded_start <= chunks.back().second + kJoinGap &&
        padded_end - chunks.back().first <= kMaxChunk) {
      chunks.back().second = std::max(chunks.back().second, padded_end);
    } else {
      // Padding can make neighbours overlap. A chunk that could not be joined starts where the
      // previous one ends, so no sample is recognised twice.
      chunks.emplace_back(chunks.empty() ? padded_start : std::max(padded_start, chunks.back().second), padded_end);
    }
  }
  return chunks;
}

void Window::reset(std::size_t capacity) {
  size_ = 0;
  // A buffer of the same capacity keeps its memory, so one Window can serve several recordings
  // without a new allocation.
  if (capacity == capacity_) return;
  data_.reset();  // the old memory goes before the new is asked for
  data_ = std::make_unique_for_overwrite<float[]>(capacity);
  capacity_ = capacity;
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Huge pages cover aligned 2 MiB blocks, so the start is rounded up and the end down. Memory
  // from 3 to 9 MiB is advised from 4 to 8. The result is ignored because this is merely a hint to
  // the kernel.
  const auto from = (reinterpret_cast<std::uintptr_t>(data_.get()) + kHuge - 1) & ~(kHuge - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data_.get() + capacity) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void Window::drop_front(std::size_t count) {
  // The ranges may overlap; copying forwards works because the destination lies before the source.
  // `count` must not exceed size_.
  std::copy(data_.get() + count, data_.get() + size_, data_.get());
  size_ -= count;
}

std::expected<Outcome, std::string> run(db::Database& db, engine::Engine& engine, const Source& source, const Job& job,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress) {
  Window buffer;
  return run(db, engine, source, job, cancel, progress, buffer);
}

std::expected<Outcome, std::string> run(db::Database& db, engine::Engine& engine, const Source& source, const Job& job,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress, Window& buffer) {
  auto reader = source.open(job.path, job.resume_ms);
  if (!reader) return std::unexpected(reader.error());
  buffer.reset(static_cast<std::size_t>(job.window_seconds) * 16000);
  std::vector<float> print;
  std::uint32_t position = job.resume_ms;
  bool end = false;

  for (;;) {
    progress({position, Stage::Listening});
    while (!buffer.full() && !end) {
      if (cancel.load()) return Outcome::Canceled;
      auto got = (*reader)->read_into(buffer.room(kMaxRead));
      if (!got) return std::unexpected(got.error());
      // A read of 0 samples marks the end of the source. A window that fills exactly at the end
      // does not know it yet, and the next pass finds out.
      if (*got == 0) end = true;
      buffer.grow(*got);
    }
    if (buffer.size() == 0) break;

    const auto ranges = engine.speech(buffer.samples());
    const std::size_t cut = cut_of(ranges, buffer.size(), end);
    // A view into the buffer, not a copy, so drop_front may run only after all use of it.
    const auto window = buffer.samples().first(cut);

    std::vector<Word> words;
    for (const auto& [from, to] : chunks_of(split_long(ranges), cut)) {
      // Nothing of a window is stored before its end, so a cancellation here discards its words
      // while earlier windows stay stored.
      if (cancel.load()) return Outcome::Canceled;
      auto tokens = engine.recognize(window.subspan(from, to - from));
      if (!tokens) return std::unexpected(tokens.error());
      // Chunk offsets count from the window's start; adding `position` gives the words times
      // within the recording.
      const auto chunk_words = transcripts::text::tokens_to_words(*tokens, position + ms(from), position + ms(to));
      words.insert(words.end(), chunk_words.begin(), chunk_words.end());
      progress({position + ms(to), Stage::Recognizing});
    }
    transcripts::text::polish(words, job.dictionary);

    std::vector<std::optional<std::int64_t>> speaker_ids(words.size());
    // A window without words skips the speaker work but is still appended below, so that its end
    // is recorded.
    if (!words.empty()) {
      progress({position + ms(cut), Stage::Speakers});
      if (cancel.load()) return Outcome::Canceled;
      auto turns = engine.diarize(window, std::nullopt);
      if (!turns) return std::unexpected(turns.error());
      // The whole recording in one window from its start: the user's count may be asked for.
      if (position == 0 && job.resume_ms == 0 && end && job.speakers_hint &&
          distinct_speakers(*turns) < static_cast<std::uint64_t>(*job.speakers_hint)) {
        // With a hint of 3, two speakers found lead to a second pass that asks for three. Four
        // found are kept, and finish merges them down.
        turns = engine.diarize(window, static_cast<std::int32_t>(*job.speakers_hint));
        if (!turns) return std::unexpected(turns.error());
      }
      auto ids = SpeakerStep{db, engine, job, window, position, print}.run(words, std::move(*turns));
      if (!ids) return std::unexpected(ids.error());
      if (!*ids) return Outcome::Gone;
      speaker_ids = std::move(**ids);
    }

    const auto replies = transcripts::text::replies(std::move(words), speaker_ids);
    const std::uint32_t window_end = position + ms(cut);
    auto stored = write_if_present(db, job.recording_id, [&](db::Connection& c) {
      return recordings::append(c, job.recording_id, replies, window_end);
    });
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return Outcome::Gone;

    buffer.drop_front(cut);
    position = window_end;
    // At the source's end the cut takes the whole buffer, so the loop leaves here without another
    // pass.
    if (buffer.size() == 0 && end) break;
  }

  progress({position, Stage::Finishing});
  return finish(db, job);
}

}  // namespace dumvel::speech::pipeline
