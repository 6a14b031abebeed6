// The workbench's minimal page: asks the back end for this window's context,
// the application's runtime information and the stored profiles, and lists
// every event the back end sends. The host injects the bridge as
// window.__QUORVALENT__ with invoke(name, args) -> Promise and
// listen(event, handler).

const EVENTS = [
  "ssh://status",
  "ssh://data",
  "ssh://fingerprint",
  "ssh://channelClosed",
  "ssh://open-workspace",
  "sftp://transfer",
  "local://terminal-data",
  "local://terminal-closed",
  "database-script://progress",
  "workspace-search://event",
  "api://websocket",
  "browser://diagnostics-changed",
  "browser://open-request",
  "codex://event",
  "codex://approval",
  "codex://approval-resolved",
  "lsp://snapshot",
  "debug://snapshot",
  "task://output",
  "task://snapshot",
  "test://output",
  "test://snapshot",
  "storage://damaged",
];
const MAX_EVENTS = 200;

const byId = (id) => document.getElementById(id);

function describeError(error) {
  if (error && typeof error === "object") {
    const parts = [error.message ?? JSON.stringify(error)];
    if (error.suggestion) parts.push(error.suggestion);
    return parts.join(" ");
  }
  return String(error);
}

function showValue(value) {
  if (value === null || value === undefined) return "—";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

function fillList(element, record) {
  element.replaceChildren();
  for (const [key, value] of Object.entries(record)) {
    const term = document.createElement("dt");
    term.textContent = key;
    const detail = document.createElement("dd");
    detail.textContent = showValue(value);
    element.append(term, detail);
  }
}

function showFailure(element, error) {
  const line = document.createElement(element.tagName === "DL" ? "dd" : "li");
  line.className = "error";
  line.textContent = describeError(error);
  element.replaceChildren(line);
}

function showProfiles(profiles) {
  const list = byId("profiles");
  list.replaceChildren();
  if (!Array.isArray(profiles) || profiles.length === 0) {
    const empty = document.createElement("li");
    empty.textContent = "Nenhum perfil cadastrado.";
    list.append(empty);
    return;
  }
  for (const profile of profiles) {
    const item = document.createElement("li");
    const details = [profile.kind, profile.host, profile.username].filter(Boolean).join(" · ");
    item.textContent = details ? `${profile.name} (${details})` : String(profile.name ?? profile.id);
    list.append(item);
  }
}

function addEvent(name, payload) {
  const list = byId("events");
  const item = document.createElement("li");
  item.textContent = `${new Date().toLocaleTimeString("pt-BR")} ${name} ${showValue(payload)}`;
  list.prepend(item);
  while (list.childElementCount > MAX_EVENTS) list.lastElementChild.remove();
}

async function load(bridge) {
  const [context, runtime, profiles] = await Promise.allSettled([
    bridge.invoke("window_bootstrap", {}),
    bridge.invoke("app_runtime_info", {}),
    bridge.invoke("list_profiles", {}),
  ]);
  if (context.status === "fulfilled") fillList(byId("window-context"), context.value);
  else showFailure(byId("window-context"), context.reason);
  if (runtime.status === "fulfilled") fillList(byId("runtime-info"), runtime.value);
  else showFailure(byId("runtime-info"), runtime.reason);
  if (profiles.status === "fulfilled") showProfiles(profiles.value);
  else showFailure(byId("profiles"), profiles.reason);
}

function start() {
  const status = byId("bridge-status");
  const bridge = window.__QUORVALENT__;
  if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
    status.textContent = "Sem conexão com o back end";
    status.className = "status error";
    byId("bridge-missing").hidden = false;
    return;
  }
  status.textContent = "Conectado";
  status.className = "status ok";
  for (const name of EVENTS) {
    try {
      bridge.listen(name, (payload) => addEvent(name, payload));
    } catch (error) {
      addEvent(name, `não foi possível escutar: ${describeError(error)}`);
    }
  }
  load(bridge).catch((error) => addEvent("erro", describeError(error)));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
