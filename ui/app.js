// The least page the shell needs: it proves the command channel and the event channel.
(function () {
  "use strict";
  const status = document.getElementById("status");
  const bridge = window.__DUMVEL__;
  if (!bridge) {
    status.textContent = "Нет связи с приложением";
    return;
  }
  // This page keeps nothing unsaved: it lets the application go at once.
  bridge.listen("quit-requested", function () {
    bridge.invoke("app_quit", {});
  });
  bridge.listen("ui-ping", function (payload) {
    document.body.dataset.lastEvent = JSON.stringify(payload);
  });
  bridge.invoke("list_cases", {}).then(
    function (cases) {
      status.textContent = "Дел: " + cases.length;
      document.body.dataset.ready = "ok";
    },
    function (error) {
      status.textContent = String(error);
      document.body.dataset.ready = "error";
    });
})();
