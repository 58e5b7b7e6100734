#include "lib/run.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "framework/headless.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "handlers/tray.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/setup.hpp"
#include "lib/states.hpp"
#include "lib/tray.hpp"

#ifdef DUMVEL_HAVE_GTK
#include "framework/gtk.hpp"
#endif

namespace dumvel {

using framework::App;

namespace {

std::unique_ptr<framework::Backend> desktop_backend() {
#ifdef DUMVEL_HAVE_GTK
  return framework::gtk_backend();
#else
  return nullptr;
#endif
}

}  // namespace

int run(const RunOptions& options) {
  auto table = std::make_shared<lib::CommandTable>(command_table());
  if (options.extend_commands) options.extend_commands(*table);

  framework::Builder builder;
  // OpenSSL 3 sets up its process-wide provider on first use: nothing to install here.
  builder.plugin(framework::single_instance_plugin(
      [](App& app, std::vector<std::string>, std::string) { tray::show_main(app); }));
  builder.on_window_event(tray::on_window_event);
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::updater_plugin(framework::built_in_updater_config()));
#endif
  // The account plugin joins here.
  builder.plugin(framework::stub_plugin("recorder"));
  builder.plugin(framework::stub_plugin("scanner"));
  builder.manage(std::make_shared<handlers::tray::TrayState>());
  builder.manage(std::make_shared<PhoneRecordsBusy>());
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::dialog_plugin());
#endif
  builder.plugin(framework::fs_plugin());
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::notification_plugin());
#endif
  builder.plugin(framework::process_plugin());
  builder.setup([headless = options.headless](App& app) { return setup_step(app, headless); });
  builder.invoke_handler([table](App& app, framework::Invocation& inv) { return table->dispatch(app, inv); });

  auto context = build_context(table->names());
  if (options.headless)
    return framework::run_stdio_bridge(builder, std::move(context), *options.in, *options.out, options.with_app);

  auto backend = desktop_backend();
  if (!backend) {
    std::fprintf(stderr, "this build has no desktop backend; run with --headless\n");
    return 1;
  }
  return builder.run(std::move(context), std::move(backend));
}

}  // namespace dumvel
