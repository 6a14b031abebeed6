// Test-only page hook: drives the application's pages through the bridge and
// reports what it saw to the host's log ("relatório do teste da página").
(() => {
  if (window.top !== window || location.origin !== "http://quorvalent.localhost") return;
  const binding = () => window.__QUORVALENT__;
  // The host writes what is handed to "__test_report__" to its log.
  const report = (value) => binding().invoke("__test_report__", value).catch(() => null);
  const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error }));
  const run = async () => {
    const bridge = binding();
    const bootstrap = await settle(bridge.invoke("window_bootstrap", {}));
    const label = bootstrap.ok ? bootstrap.ok.label : "?";
    if (label !== "main") {
      // Hidden to the tray, the window keeps the icon shown until it is gone.
      const hidden = await settle(bridge.invoke("hide_window_to_tray", {}));
      await report({ step: "workspace", bootstrap, title: document.title, hidden });
      bridge.invoke("plugin:event|emit", { event: "test://workspace-reported", payload: label });
      return;
    }
    const runtime = await settle(bridge.invoke("app_runtime_info", {}));
    const unknown = await settle(bridge.invoke("no_such_command", {}));
    const refused = await settle(bridge.invoke("plugin:window|set_title", { title: "x" }));
    report({ step: "main", bootstrap, runtime, unknown, refused, title: document.title });

    // A page can hand the binding any text: here one whose arguments repeat a
    // key, made by rewriting what the bridge writes for an ordinary call.
    const repeating = (from, to, name, args) => {
      const stringify = JSON.stringify;
      JSON.stringify = (value) => stringify(value).replace(from, to);
      try { return settle(bridge.invoke(name, args)); } finally { JSON.stringify = stringify; }
    };
    const repeatedText = await repeating('"text":"a"', '"text":"b","text":"a"', "write_system_clipboard_text",
      { text: "a" });
    const repeatedTable = await repeating('"table":"t"', '"table":"x","table":"t"', "db_update_cell",
      { profileId: "p", input: { table: "t" } });
    // A database's own refusal, with its code.
    const profile = await settle(bridge.invoke("create_profile", {
      input: { name: "grade", kind: "database", dbEngine: "sqlite", dbTlsMode: "disable", database: "__TEST_DB__" },
    }));
    const profileId = profile.ok ? profile.ok.id : "?";
    const connected = await settle(bridge.invoke("db_connect", { profileId }));
    const missing = await settle(bridge.invoke("db_execute", { profileId, executionId: "e1", sql: "SELECT * FROM missing" }));
    report({ step: "repeated", repeatedText, repeatedTable, connected, missing, missingKeys: Object.keys(missing.error || {}) });

    // An inline script that the page's policy does not list must not run.
    let violation = null;
    document.addEventListener("securitypolicyviolation", (event) => { violation = event.violatedDirective; });
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.appendChild(inline);
    await new Promise((resolve) => setTimeout(resolve, 50));
    report({ step: "csp", inlineRan: window.__inlineRan === true, violation });

    // A web address is not opened here: the UI hears about it instead.
    const heard = new Promise((resolve) => bridge.listen("browser://open-request", resolve));
    const frame = document.createElement("a");
    frame.href = "https://example.com/docs";
    document.body.appendChild(frame);
    frame.click();
    report({ step: "open-request", payload: await heard, still: location.href });

    const waitForWindows = async (count) => {
      let labels = [];
      for (let i = 0; i < 1000; i++) {
        labels = await bridge.invoke("plugin:window|get_all_windows", {});
        if (labels.length === count) break;
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      return labels;
    };
    // The new window reports itself before it is closed.
    const reported = new Promise((resolve) => bridge.listen("test://workspace-reported", resolve));
    const opened = await settle(bridge.invoke("open_local_path_window", { path: "__TEST_PATH__" }));
    const labels = await waitForWindows(2);
    report({ step: "opened", opened, labels });
    const workspace = await reported;
    const closed = await settle(bridge.invoke("plugin:window|close", { label: workspace }));
    report({ step: "closed", closed, labels: await waitForWindows(1) });
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => run(), { once: true });
  else run();
})();
