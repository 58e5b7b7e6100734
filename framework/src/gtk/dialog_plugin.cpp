// Native message, open and save dialogs. Each call shows its dialog and returns at once;
// the answer goes out when the user responds, so the loop keeps running meanwhile.
#include <filesystem>

#include "framework/gtk.hpp"
#include "gtk_backend.hpp"
#include "plugin_args.hpp"

namespace framework {

namespace {

using gtk::bool_arg;
using gtk::member;
using gtk::string_arg;

// Makes alert() and confirm() native: alert returns at once, confirm a Promise of the answer.
constexpr const char* kDialogPageScript = R"JS((function () {
  "use strict";
  var bridge = window.__DUMVEL__;
  if (!bridge) return;
  window.alert = function (message) {
    bridge.invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) });
  };
  window.confirm = function (message) {
    return bridge.invoke("plugin:dialog|message", {
      message: String(message === undefined ? "" : message),
      buttons: "okCancel"
    });
  };
})();
)JS";

// One is allocated per dialog and passed as the user data of its "response" signal. The signal
// connection owns it: the destroy callback frees it, not the response handler.
struct Pending {
  Reply reply;
  bool multiple = false;
};

// An empty optional equals no string, so a missing kind falls through to the information icon, as
// an unknown one does.
GtkMessageType message_type(const std::optional<std::string>& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(const std::optional<std::string>& buttons) {
  if (buttons == "okCancel") return GTK_BUTTONS_OK_CANCEL;
  if (buttons == "yesNo") return GTK_BUTTONS_YES_NO;
  return GTK_BUTTONS_OK;
}

// Answers first, then destroys the dialog. Destroying drops the signal connection, which leads to
// delete_pending, so pending must not be touched after that.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->reply.resolve(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GLib calls this when the signal connection goes away, which is after an answered dialog too.
// resolve is then called a second time on the same reply, and the code counts on the first answer
// standing.
void delete_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  // A dialog that went away unanswered (its window closed) counts as cancelled.
  pending->reply.resolve(Json(false));
  delete pending;
}

// Only the message is required. Without a title the product name is shown, and the parent is the
// window the call came from.
void show_message(gtk::GtkBackend& backend, Invocation& inv) {
  auto text = string_arg(inv, "message");
  if (!text) {
    inv.reply.reject(Json("message must be a string"));
    return;
  }
  GtkWindow* parent = backend.toplevel(inv.caller.window);
  // The text goes in as an argument to "%s", so a percent sign in it is shown as it stands and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(string_arg(inv, "kind")),
                                             buttons_type(string_arg(inv, "buttons")), "%s", text->c_str());
  auto title = string_arg(inv, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title->c_str() : backend.app().context().product_name.c_str());
  // From here the connection owns the new Pending, and delete_pending frees it whether or not the
  // user answers.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), new Pending{inv.reply}, delete_pending,
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Malformed entries are skipped without an error. {"name": "Images", "extensions": ["png", "jpg"]}
// becomes a filter called Images with the patterns *.png and *.jpg.
void add_filters(GtkFileChooser* chooser, const Invocation& inv) {
  const Json* filters = member(inv, "filters");
  if (filters == nullptr || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (auto name = f.find("name"); name != f.end() && name->is_string())
      gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The shape follows the request, not the number of files: a single choice gives a string or null,
// a multiple one an array even for one file.
Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    gtk::GString_ name(gtk_file_chooser_get_filename(chooser));
    return name ? Json(std::string(name.get())) : Json(nullptr);
  }
  Json out = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) out.push_back(std::string(static_cast<char*>(n->data)));
  // The caller owns both the list and its strings, so both are freed once copied.
  g_slist_free_full(names, g_free);
  return out;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (response == GTK_RESPONSE_ACCEPT)
    pending->reply.resolve(chosen_paths(GTK_FILE_CHOOSER(dialog), pending->multiple));
  else
    pending->reply.resolve(Json(nullptr));
  // A native chooser is not a widget to destroy; this drops the reference that
  // gtk_file_chooser_native_new returned. When the object goes, delete_file_pending frees pending.
  g_object_unref(dialog);
}

// Counterpart of delete_pending for file dialogs: unanswered gives null, the same as cancelled,
// where a message dialog gives false.
void delete_file_pending(gpointer data, GClosure*) {
  auto* pending = static_cast<Pending*>(data);
  pending->reply.resolve(Json(nullptr));
  delete pending;
}

// Saving ignores "directory" and "multiple", so a save always answers with one path or null.
void show_file_dialog(gtk::GtkBackend& backend, Invocation& inv, bool save) {
  const bool directory = !save && bool_arg(inv, "directory");
  const bool multiple = !save && bool_arg(inv, "multiple");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  auto title = string_arg(inv, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr,
                                                             backend.toplevel(inv.caller.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, inv);
  if (auto path = string_arg(inv, "defaultPath"); path && !path->empty()) {
    std::filesystem::path p(*path);
    std::error_code ec;
    // For /home/u/a.txt, not itself a directory, the dialog opens in /home/u; saving proposes the
    // name a.txt, opening selects that file. For an existing directory only the folder is set.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      // A bare name such as a.txt has no parent, so the starting folder is left to GTK.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The same ownership as for messages: the connection holds Pending until the dialog object is
  // gone.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_response), new Pending{inv.reply, multiple},
                        delete_file_pending, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.page_script = kDialogPageScript;
  p.command = [](App& app, const std::string& cmd, Invocation& inv) {
    // Unknown names are turned down before the backend is looked up, so they return false even
    // without a desktop window; known ones are then rejected with a reason.
    if (cmd != "message" && cmd != "open" && cmd != "save") return false;
    gtk::GtkBackend* backend = gtk::desktop_backend(app);
    if (backend == nullptr) {
      inv.reply.reject(Json("native dialogs need the desktop window"));
      return true;
    }
    if (cmd == "message")
      show_message(*backend, inv);
    else
      show_file_dialog(*backend, inv, cmd == "save");
    return true;
  };
  return p;
}

}  // namespace framework
