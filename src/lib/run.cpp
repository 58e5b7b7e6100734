#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "handlers/tray.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/setup.hpp"
#include "lib/states.hpp"
#include "lib/tray.hpp"
#include "platform/keychain.hpp"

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

// The desktop keeps secrets in the system store; a headless run picks its own. One store
// serves the database key and the account plugin alike.
std::expected<std::shared_ptr<platform::CredentialStore>, std::string> credential_store(bool headless) {
  if (!headless) return platform::store_from_setting("system");
  const char* setting = std::getenv("DUMVEL_CREDENTIALS");
  return platform::store_from_setting(setting != nullptr && *setting != '\0' ? setting : "memory");
}

}  // namespace

int run(const RunOptions& options) {
  auto table = std::make_shared<lib::CommandTable>(command_table());
  if (options.extend_commands) options.extend_commands(*table);

  auto credentials = credential_store(options.headless);
  if (!credentials) {
    std::fprintf(stderr, "fatal: %s\n", credentials.error().c_str());
    return 1;
  }

  framework::Builder builder;
  builder.manage<platform::CredentialStore>(*credentials);
  // OpenSSL 3 sets up its process-wide provider on first use: nothing to install here.
  builder.plugin(framework::single_instance_plugin(
      [](App& app, std::vector<std::string>, std::string) { tray::show_main(app); }));
  builder.on_window_event(tray::on_window_event);
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::updater_plugin(framework::built_in_updater_config()));
#endif
  builder.plugin(account_plugin::Builder("dumvel", "Dumvel").build());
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

  // A headless run has no page script: its main window may call every account command.
  auto context = build_context(table->names(), options.headless ? account_plugin::all_permissions()
                                                                : account_plugin::panel_permissions());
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
