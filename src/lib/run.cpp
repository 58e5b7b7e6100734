#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "handlers/states.hpp"
#include "handlers/sync.hpp"
#include "handlers/tray.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/keychains.hpp"
#include "lib/run_data.hpp"
#include "lib/setup.hpp"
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
std::string credential_setting(bool headless) {
  if (!headless) return "system";
  const char* setting = std::getenv("DUMVEL_CREDENTIALS");
  return setting != nullptr && *setting != '\0' ? setting : "memory";
}

}  // namespace

int run(const RunOptions& options) {
  auto table = std::make_shared<framework::CommandTable>(command_table());
  if (options.extend_commands) options.extend_commands(*table);

  const std::string setting = credential_setting(options.headless);
  auto credentials =
      platform::store_from_setting(setting, options.keyring_timeout.value_or(platform::kSystemStoreTimeout));
  if (!credentials) {
    std::fprintf(stderr, "fatal: %s\n", credentials.error().c_str());
    return 1;
  }
  // A store of the run's own opens only data of the run's own, never the desktop's.
  auto data_home = lib::RunDataHome::for_setting(setting);
  if (!data_home) {
    std::fprintf(stderr, "fatal: %s\n", data_home.error().c_str());
    return 1;
  }

  framework::Builder builder;
  builder.manage<platform::CredentialStore>(*credentials);
  // OpenSSL 3 sets up its process-wide provider on first use: nothing to install here.
  // A second desktop launch brings the window forward. A headless run has no window to
  // offer and takes none: the database lock alone decides whether it may run.
  if (!options.headless)
    builder.plugin(framework::single_instance_plugin(
        [](App& app, std::vector<std::string>, std::string) { tray::show_main(app); }));
  builder.on_window_event(tray::on_window_event);
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::updater_plugin(framework::built_in_updater_config()));
#endif
  builder.plugin(account_plugin::Builder("dumvel", "Dumvel").keychains(lib::credential_keychains(*credentials)).build());
  builder.plugin(framework::stub_plugin("recorder"));
  builder.plugin(framework::stub_plugin("scanner"));
  builder.manage(std::make_shared<handlers::tray::TrayState>());
  builder.manage(std::make_shared<handlers::PhoneRecordsBusy>());
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::dialog_plugin());
#endif
  builder.plugin(framework::fs_plugin());
#ifdef DUMVEL_HAVE_GTK
  builder.plugin(framework::notification_plugin());
#endif
  builder.plugin(framework::process_plugin());
  builder.setup([](App& app) { return setup_step(app); });
  builder.invoke_handler([table](App& app, framework::Invocation& inv) { return table->dispatch(app, inv); });

  // A headless run has no page script: its main window may call every account command.
  auto context = build_context(table->names(), options.headless ? account_plugin::all_permissions()
                                                                : account_plugin::panel_permissions());
  // The bridge's bound takes the largest argument of the program: a card page's text with
  // each byte of its file written as a six-byte escape, and room for the rest of the request.
  static_assert(6 * handlers::sync::kMaxPageFile + (std::size_t{8} << 20) <= framework::kLargestRequestLine);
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
