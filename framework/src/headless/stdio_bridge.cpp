#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "framework/headless.hpp"

namespace framework {

namespace {

// One line of JSON out per answer or event; lines never interleave.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const Json& line) {
    auto text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
  }
  // The answer line around a value that is already text, as `write` would have written it.
  void write_answer(const Json& id, const JsonText& value) {
    const std::string head = "{\"id\":" + id.dump(-1, ' ', false, Json::error_handler_t::replace) + ",\"ok\":";
    std::lock_guard lock(mutex_);
    out_ << head;
    value.write([&](std::string_view part) { out_ << part; });
    out_ << "}\n";
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// Answers still owed; end of input waits for them to reach zero.
class Owed {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    zero_.notify_all();
  }
  void wait_zero() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  long count_ = 0;
};

std::expected<Bytes, std::string> from_base64(const std::string& text) {
  Bytes out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("bytes is not valid base64"));
  out.resize(len);
  return out;
}

struct Request {
  Json id;
  std::string cmd;
  std::string window = "main";
  Payload payload;
};

// `padded`: kJsonPadding bytes past the line may be read.
std::expected<Request, std::string> parse_request(std::string_view line, bool padded, Json& id_out) {
  auto call = CallObject::parse(line, padded);
  if (!call) {
    // The caller can still match the error to its request when the id itself reads.
    if (auto id = recover_member(line, "id")) id_out = std::move(*id);
    if (call.error() == JsonParseError::TooDeep)
      return std::unexpected("request is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return std::unexpected(std::string("request is not a JSON object"));
  }
  Request r;
  if (const Json* id = call->find("id")) r.id = *id;
  id_out = r.id;
  const Json* cmd = call->find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("request has no cmd string"));
  r.cmd = cmd->get<std::string>();
  if (const Json* w = call->find("window")) {
    if (!w->is_string()) return std::unexpected(std::string("window must be a string"));
    r.window = w->get<std::string>();
  }
  if (const Json* b = call->find("bytes")) {
    if (!b->is_string()) return std::unexpected(std::string("bytes must be a base64 string"));
    auto bytes = from_base64(b->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(bytes.error());
    r.payload = std::move(*bytes);
  } else if (auto a = call->take_args()) {
    r.payload = std::move(*a);
  } else {
    r.payload = Json::object();
  }
  return r;
}

// Memory for the line reader, mapped straight from the system: it grows by remapping its
// pages (mremap), never by copying them, the part never read into costs nothing resident,
// and what it gives back goes back to the system, whatever state the allocator is in. So a
// line costs about its own size however the block grew.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (size_ > 0) ::munmap(data_, size_);
  }
  char* data() const { return static_cast<char*>(data_); }
  std::size_t size() const { return size_; }
  // The contents up to the smaller of the two sizes stay.
  void resize(std::size_t n) {
    const long page = ::sysconf(_SC_PAGESIZE);
    n = (n + page - 1) / page * page;
    if (n == size_) return;
    void* mapped = size_ == 0 ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                              : ::mremap(data_, size_, n, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = mapped;
    size_ = n;
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Lines of the request stream, read in large blocks: standard input straight from its
// descriptor (the synced std::cin hands out one character per call), any other stream
// through its buffer. A line is a view into the block and stays valid until the next call.
// A line longer than `largest` is not kept: past the bound its bytes are dropped as they
// arrive, and it comes out as its first kHead bytes, marked as cut. A line that is not cut
// has kJsonPadding readable bytes after it, so it is parsed in the block, never copied.
class LineReader {
 public:
  struct Line {
    std::string_view text;
    bool cut = false;
  };
  static constexpr std::size_t kHead = std::size_t{64} << 10;

  LineReader(std::istream& in, std::size_t largest)
      : in_(in), fd_(&in == &std::cin ? STDIN_FILENO : -1), largest_(largest) {}

  // The next line without its '\n' (the last one may lack it), as std::getline gives it.
  std::optional<Line> next() {
    release();
    for (;;) {
      // Before the first read the block is no memory at all, which memchr may not be given.
      const void* nl = scan_ < end_ ? std::memchr(buffer_.data() + scan_, '\n', end_ - scan_) : nullptr;
      if (nl != nullptr) {
        const std::size_t at = static_cast<const char*>(nl) - buffer_.data();
        const std::size_t from = start_;
        start_ = scan_ = at + 1;
        if (!cut_ && at - from > largest_) begin_cut({buffer_.data() + from, at - from});
        if (cut_) return end_cut();
        return padded_line(from, at);
      }
      scan_ = end_;
      if (!cut_ && end_ - start_ > largest_) begin_cut({buffer_.data() + start_, end_ - start_});
      if (cut_) start_ = scan_ = end_;  // nothing of it is kept
      if (!fill()) {
        if (cut_) return end_cut();
        if (start_ == end_) return std::nullopt;
        const std::size_t from = start_;
        start_ = scan_ = end_;
        return padded_line(from, end_);
      }
    }
  }

  // The last line is done with: a block grown past kKeep for it goes back now, before the
  // command its request names reads its arguments.
  void release() {
    if (buffer_.size() > kKeep && end_ - start_ <= kBlock) compact(kBlock);
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  // A block up to this size stays for the next line (court pages come a few MiB at a time,
  // and a block given back is paid for again, page by page); a larger one, grown for one
  // long line, goes back once that line is done with.
  static constexpr std::size_t kKeep = 16 * kBlock;

  // [from, to) of the block as a line, the block grown first where fewer than kJsonPadding
  // bytes follow it (growing may move the block).
  Line padded_line(std::size_t from, std::size_t to) {
    if (buffer_.size() - to < kJsonPadding) buffer_.resize(to + kJsonPadding);
    return Line{{buffer_.data() + from, to - from}, false};
  }

  void begin_cut(std::string_view line) {
    head_.assign(line.substr(0, kHead));
    cut_ = true;
  }
  Line end_cut() {
    cut_ = false;
    return Line{head_, true};
  }

  // Moves the unread bytes to the front, then sizes the block to `size` (at least them).
  void compact(std::size_t size) {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    buffer_.resize(std::max(size, end_));
  }

  // Appends what the stream has (waiting for at least one byte); false at its end. The
  // block grows no further than the longest line plus one read.
  bool fill() {
    // Inside a line past the bound nothing is kept: a block it grew goes back at once.
    compact(cut_ && buffer_.size() > kKeep ? kBlock : buffer_.size());
    if (buffer_.size() - end_ < kBlock / 16) {
      const std::size_t want = std::max(buffer_.size() * 2, end_ + kBlock);
      buffer_.resize(std::min(want, std::max(largest_, end_) + kBlock));
    }
    const long got = read_some(buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  long read_some(char* into, std::size_t size) {
    if (fd_ >= 0) {
      for (;;) {
        const ssize_t got = ::read(fd_, into, size);
        if (got >= 0 || errno != EINTR) return got;
      }
    }
    std::streambuf* buf = in_.rdbuf();
    if (buf == nullptr) return 0;
    std::streamsize ready = buf->in_avail();
    if (ready <= 0) {
      if (buf->sgetc() == std::char_traits<char>::eof()) return 0;
      ready = std::max<std::streamsize>(buf->in_avail(), 1);
    }
    return static_cast<long>(buf->sgetn(into, std::min<std::streamsize>(ready, static_cast<std::streamsize>(size))));
  }

  std::istream& in_;
  int fd_;
  std::size_t largest_;
  Block buffer_;            // read bytes are [0, end_)
  std::size_t end_ = 0;
  std::size_t start_ = 0;   // where the next line begins
  std::size_t scan_ = 0;    // searched for '\n' up to here
  bool cut_ = false;        // inside a line past the bound
  std::string head_;        // the first bytes of that line
};

// How the reader reaches the app: through this while the app lives. The app's registry owns
// it, and the registry's end, before the backend's, closes it, so a reader that outlives the
// loop (standard input ending after a quit, or never) touches nothing that is gone.
struct AppGate {
  std::mutex mutex;
  App* app = nullptr;
  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mutex);
    if (app != nullptr) f(*app);
  }
};
struct AppGateOwner {
  std::shared_ptr<AppGate> gate = std::make_shared<AppGate>();
  ~AppGateOwner() {
    std::lock_guard lock(gate->mutex);
    gate->app = nullptr;
  }
};

void read_requests(std::istream& in, std::size_t largest, AppGate& gate, LineWriter& writer, Owed& owed) {
  LineReader lines(in, largest);
  while (auto next = lines.next()) {
    const std::string_view line = next->text;
    if (next->cut) {
      // The caller can still match the refusal to its request when the id comes first.
      auto id = recover_member(line, "id");
      writer.write(Json{{"id", id ? std::move(*id) : Json()},
                        {"err", "request is longer than " + std::to_string(largest) + " bytes"}});
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    Json id;
    auto request = parse_request(line, true, id);
    lines.release();
    if (!request) {
      writer.write(Json{{"id", id}, {"err", request.error()}});
      continue;
    }
    owed.add();
    Reply reply(
        [&writer, &owed, id = request->id](bool ok, Json value) {
          writer.write(Json{{"id", id}, {ok ? "ok" : "err", std::move(value)}});
          owed.done();
        },
        [&writer, &owed, id = request->id](JsonText value) {
          writer.write_answer(id, value);
          owed.done();
        });
    // The bridge speaks for the embedded front end of the window it names.
    Invocation inv{request->cmd, std::move(request->payload), Caller{request->window, true}, reply};
    gate.with([&](App& app) {
      app.post([&app, inv = std::move(inv)]() mutable { app.invoke(std::move(inv)); });
    });
  }
  owed.wait_zero();
  gate.with([](App& app) { app.backend().exit(0); });
}

// A reply of a few megabytes (a large court card's proposals) otherwise waits for the
// reader at every 64 KiB; a larger pipe lets it go in a few writes. Best effort: standard
// output may be no pipe, or the limit lower.
void widen_output_pipe(const std::ostream& out) {
#ifdef F_SETPIPE_SZ
  if (&out == &std::cout) (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#else
  (void)out;
#endif
}

}  // namespace

int run_stdio_bridge(Builder& builder, Context context, std::istream& in, std::ostream& out,
                     const std::function<void(App&)>& with_app, std::size_t largest_line) {
  widen_output_pipe(out);
  auto writer = std::make_shared<LineWriter>(out);
  auto owed = std::make_shared<Owed>();
  auto backend = std::make_unique<HeadlessBackend>(
      [writer](const std::string& target, const std::string& event, const Json& payload) {
        writer->write(Json{{"event", event}, {"window", target}, {"payload", payload}});
      });
  std::thread reader;
  int code = builder.run(std::move(context), std::move(backend), [&](App& app) {
    if (with_app) with_app(app);
    auto owner = std::make_shared<AppGateOwner>();
    owner->gate->app = &app;
    app.manage(owner);
    // Posted tasks run after the setup step; a launch that ends earlier reads nothing.
    app.post([&in, &reader, largest_line, writer, owed, gate = owner->gate] {
      reader = std::thread([&in, largest_line, gate, writer, owed] {
        set_current_thread_name("stdio-bridge");
        read_requests(in, largest_line, *gate, *writer, *owed);
      });
    });
  });
  // Standard input may never end (the app quit by command): leave its reader behind.
  if (reader.joinable()) {
    if (&in == &std::cin)
      reader.detach();
    else
      reader.join();
  }
  return code;
}

}  // namespace framework
