// The process entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/process.hpp"
#include "framework/signal_stack.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  // WebKitGTK's DMA-BUF renderer fails without a GPU and costs memory with one.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) != 0) {
    std::perror("fatal: cannot set WEBKIT_DISABLE_DMABUF_RENDERER");
    return 1;
  }
  // The loop runs on this thread: it gets its signal stack like every thread the program starts.
  framework::ensure_signal_stack();
  framework::remember_command_line(argc, argv);
  dumvel::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) options.headless = true;
  }
  framework::exit_process(dumvel::run(options));
}
