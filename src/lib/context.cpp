/*
 * Fills one framework context with identity, main window, page policy, permissions and assets, for
 * the framework to run from. The command names come in from the caller and are split into two
 * permission sets, which the capabilities further down refer to by name, so a set renamed in one
 * place must be renamed in the other.
 */
#include "lib/context.hpp"

#include "lib/ui_assets.hpp"
#include "sync/render_fetch.hpp"

namespace dumvel {

namespace {

// The page loads external scripts only; data: URLs may not run as scripts.
constexpr const char* kCsp =
    "default-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost data: blob:; "
    "media-src 'self' asset: http://asset.localhost; "
    "object-src 'none'; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; base-uri 'self'; frame-ancestors 'none'";

// Must match the name in the command table exactly: erasing a name that is not there does nothing,
// and the main window would then keep the command.
constexpr const char* kRenderCommand = "report_rendered_html";

}  // namespace

framework::Context build_context(const std::vector<std::string>& commands, const std::vector<std::string>& account) {
  framework::Context c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.main_window = framework::WindowConfig{
      .label = kMainWindow, .url = "index.html", .title = kProductName,
      .width = 1440, .height = 900, .min_width = 1024, .min_height = 640};
  c.content_security_policy = kCsp;

  // With commands a, report_rendered_html and b, the main window's set ends up as {a, b}; repeated
  // names collapse.
  std::set<std::string> main_commands(commands.begin(), commands.end());
  main_commands.erase(kRenderCommand);
  c.permission_sets["allow-app-commands"] = std::move(main_commands);
  c.permission_sets["allow-report-rendered-html"] = {kRenderCommand};

  c.capabilities.push_back(framework::Capability{
      .identifier = "main-capability",
      .windows = {kMainWindow},
      .permissions = {"allow-app-commands", "plugin:dialog", "plugin:fs", "plugin:notification", "plugin:process",
                      "plugin:updater", "plugin:recorder", "plugin:scanner"},
      .remote_pages = false});
  // This reference points into the vector, so it has to be used before the next push_back, which
  // may move the elements and leave it dangling.
  auto& main_permissions = c.capabilities.back().permissions;
  main_permissions.insert(main_permissions.end(), account.begin(), account.end());
  c.capabilities.push_back(framework::Capability{
      .identifier = "render-capability",
      .windows = {"render-#"},
      .permissions = {"allow-report-rendered-html"},
      .remote_pages = true,
      // Only while the window shows an https page of the court site it was opened for.
      .remote_page_allowed = sync::render_fetch::may_report});
  c.assets = ui_assets();
  return c;
}

}  // namespace dumvel
