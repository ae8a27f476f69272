// The device's local page: app tiles from /apps, the cloud badge from /state.
const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300000;
const REQUEST_TIMEOUT_MS = 60000;

const KEY_API_URL = "core_api_url";
const KEY_TOKEN = "auth_token";
const KEY_APPS = "zorvane_apps";
const KEY_OPENED = "zorvane_opened_ids";
const KEY_ORDER = "zorvane_app_order";

const PALETTE = ["#6366f1", "#0ea5e9", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6", "#ec4899", "#14b8a6"];
const SVG_NS = "http://www.w3.org/2000/svg";

// ---- storage ---------------------------------------------------------------------------

function readJson(key, fallback) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return Array.isArray(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or disabled: the page still works, it just forgets.
  }
}

function storedText(key) {
  try {
    return localStorage.getItem(key) || "";
  } catch {
    return "";
  }
}

// ---- API -------------------------------------------------------------------------------

async function callApi(path) {
  const base = storedText(KEY_API_URL).replace(/\/+$/, "");
  const headers = { Accept: "application/json", "Content-Type": "application/json" };
  const token = storedText(KEY_TOKEN);
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(base + path, { headers, signal: controller.signal, cache: "no-store" });
    if (!response.ok) {
      if ([400, 401, 403].includes(response.status)) {
        console.error(`GET ${path} answered ${response.status}`);
      }
      throw new Error(`status ${response.status}`);
    }
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

// ---- tiles -----------------------------------------------------------------------------

const tileKey = (tile) => `${tile.title}::${tile.link}`;

function buildTiles(list, order) {
  const tiles = [];
  let n = 0;
  for (const app of list) {
    if (!app || app.isVisible === false) continue;
    n += 1;
    const icon = typeof app.appIcon === "string" && app.appIcon !== "none" && app.appIcon !== "" ? app.appIcon : null;
    tiles.push({
      title: app.name ? String(app.name) : `App #${n}`,
      link: typeof app.appUrl === "string" ? app.appUrl : "",
      icon,
      color: PALETTE[(n - 1) % PALETTE.length],
    });
  }
  const rank = new Map(order.map((key, i) => [key, i]));
  const placed = tiles.filter((t) => rank.has(tileKey(t))).sort((a, b) => rank.get(tileKey(a)) - rank.get(tileKey(b)));
  const rest = tiles.filter((t) => !rank.has(tileKey(t)));
  return placed.concat(rest);
}

// "newtab=1;URL" opens URL in a new tab; anything else opens in the page's frame.
function target(link) {
  const pieces = link.split(";");
  if (pieces[0] === "newtab=1") return { newTab: true, url: pieces[1] || "" };
  return { newTab: false, url: link };
}

// Only web addresses are opened: a label must not be able to run script in this page.
function safeUrl(url) {
  try {
    const parsed = new URL(url, window.location.href);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

// ---- rendering helpers -------------------------------------------------------------------

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else if (value !== false && value !== null && value !== undefined) node.setAttribute(name, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

// Four rounded squares: the symbol of an app without its own icon.
function defaultSymbol() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.classList.add("default-icon");
  for (const [x, y] of [[3, 3], [13, 3], [3, 13], [13, 13]]) {
    const r = document.createElementNS(SVG_NS, "rect");
    for (const [k, v] of Object.entries({ x, y, width: 8, height: 8, rx: 2.2, fill: "#fff", "fill-opacity": x === y ? 1 : 0.8 })) {
      r.setAttribute(k, v);
    }
    svg.append(r);
  }
  return svg;
}

function iconFor(tile) {
  if (!tile.icon) return defaultSymbol();
  const img = el("img", { src: `data:image/png;base64,${tile.icon}`, alt: "", draggable: "false" });
  img.addEventListener("error", () => img.replaceWith(defaultSymbol()), { once: true });
  return img;
}

// ---- the page --------------------------------------------------------------------------

const state = {
  deviceName: "",
  cloud: null,
  tiles: readJson(KEY_APPS, []).filter((t) => t && typeof t.title === "string" && typeof t.link === "string"),
  opened: new Set(readJson(KEY_OPENED, [])),
  arranging: false,
  loaded: false,
  dragKey: null,
};

const root = document.getElementById("root");
const ui = {};

function mount() {
  ui.title = el("h1", { class: "device-title", text: "Zorvane" });
  ui.badgeText = el("span", { class: "badge-text", text: "Cloud Offline" });
  ui.badge = el("div", { class: "badge", role: "status", "aria-live": "polite", "data-testid": "cloud-badge" },
    el("img", { src: "/cloud-icon.png", alt: "" }), el("span", { class: "dot" }), ui.badgeText);
  ui.arrange = el("button", { class: "arrange", type: "button", "aria-pressed": "false", text: "Arrange", onclick: toggleArrange });
  ui.grid = el("ul", { class: "grid", "aria-label": "Apps" });
  ui.empty = el("div", { class: "empty", hidden: "" });
  ui.frameTitle = el("span", { class: "frame-title" });
  ui.frame = el("iframe", { title: "App", allow: "fullscreen; clipboard-read; clipboard-write" });
  ui.frameView = el("section", { class: "frame-view", hidden: "", "aria-label": "Open app" },
    el("div", { class: "frame-bar" },
      el("button", { class: "back", type: "button", onclick: () => closeFrame(true) }, "\u2190 Back"),
      ui.frameTitle),
    ui.frame);

  root.append(el("div", { class: "app" },
    el("header", { class: "topbar" },
      el("img", { class: "logo", src: "/zorvane-os-logo.png", alt: "Zorvane" }),
      el("div", { class: "titles" }, ui.title, el("span", { class: "subtitle", text: "zorvane os" })),
      ui.badge),
    el("main", {},
      el("div", { class: "section-head" }, el("h2", { text: "Apps" }), ui.arrange),
      ui.grid, ui.empty),
    el("footer", { text: "Served by this device" })), ui.frameView);

  window.addEventListener("online", renderBadge);
  window.addEventListener("offline", renderBadge);
  window.addEventListener("popstate", () => closeFrame(false));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !ui.frameView.hidden) closeFrame(true);
  });
}

function renderTitle() {
  ui.title.textContent = state.deviceName || "Zorvane";
}

function renderBadge() {
  const value = typeof state.cloud === "string" ? state.cloud : "";
  const offline = !value || value === "offline" || navigator.onLine === false;
  ui.badgeText.textContent = offline ? "Cloud Offline" : `Cloud ${value.charAt(0).toUpperCase()}${value.slice(1)}`;
  ui.badge.classList.toggle("online", !offline);
}

function renderTiles() {
  ui.grid.replaceChildren();
  ui.grid.classList.toggle("arranging", state.arranging);
  ui.arrange.hidden = state.tiles.length < 2;
  state.tiles.forEach((tile, index) => ui.grid.append(renderTile(tile, index)));
  ui.empty.hidden = state.tiles.length > 0;
  if (state.tiles.length === 0) {
    ui.empty.replaceChildren(
      el("strong", { text: state.loaded ? "No apps yet" : "Looking for apps\u2026" }),
      state.loaded ? "Apps deployed to this device appear here." : "");
  }
}

function renderTile(tile, index) {
  const key = tileKey(tile);
  const icon = el("span", { class: "icon", style: `background: ${tile.color}` }, iconFor(tile));
  if (!state.opened.has(key)) icon.append(el("span", { class: "new-dot", title: "Not opened yet" }));
  const item = el("li", { class: "tile", draggable: "true", "data-key": key },
    el("button", { class: "tile-button", type: "button", title: tile.title, onclick: () => openTile(tile) },
      icon, el("span", { class: "tile-title", text: tile.title })),
    el("div", { class: "move" },
      el("button", { type: "button", "aria-label": `Move ${tile.title} earlier`, disabled: index === 0 ? "" : null, onclick: () => move(index, index - 1), text: "\u25C0" }),
      el("button", { type: "button", "aria-label": `Move ${tile.title} later`, disabled: index === state.tiles.length - 1 ? "" : null, onclick: () => move(index, index + 1), text: "\u25B6" })));

  item.addEventListener("dragstart", (e) => {
    state.dragKey = key;
    item.classList.add("dragging");
    e.dataTransfer.effectAllowed = "move";
    e.dataTransfer.setData("text/plain", key);
  });
  item.addEventListener("dragend", () => {
    state.dragKey = null;
    item.classList.remove("dragging");
  });
  item.addEventListener("dragover", (e) => {
    if (state.dragKey === null || state.dragKey === key) return;
    e.preventDefault();
    item.classList.add("drop-target");
  });
  item.addEventListener("dragleave", () => item.classList.remove("drop-target"));
  item.addEventListener("drop", (e) => {
    e.preventDefault();
    item.classList.remove("drop-target");
    const from = state.tiles.findIndex((t) => tileKey(t) === state.dragKey);
    if (from >= 0) move(from, index);
  });
  return item;
}

function move(from, to) {
  if (to < 0 || to >= state.tiles.length || from === to) return;
  const [tile] = state.tiles.splice(from, 1);
  state.tiles.splice(to, 0, tile);
  writeJson(KEY_ORDER, state.tiles.map(tileKey));
  writeJson(KEY_APPS, state.tiles);
  renderTiles();
  const moved = ui.grid.querySelector(`[data-key="${CSS.escape(tileKey(tile))}"] .move button:not([disabled])`);
  if (moved && state.arranging) moved.focus();
}

function toggleArrange() {
  state.arranging = !state.arranging;
  ui.arrange.setAttribute("aria-pressed", String(state.arranging));
  ui.arrange.textContent = state.arranging ? "Done" : "Arrange";
  renderTiles();
}

function markOpened(tile) {
  const key = tileKey(tile);
  if (state.opened.has(key)) return;
  state.opened.add(key);
  writeJson(KEY_OPENED, [...state.opened]);
  renderTiles();
}

function openTile(tile) {
  if (state.arranging) return;
  const where = target(tile.link);
  const url = safeUrl(where.url);
  if (!url) {
    console.error(`App "${tile.title}" has no usable address: ${tile.link}`);
    return;
  }
  markOpened(tile);
  if (where.newTab) {
    window.open(url, "_blank", "noopener");
    return;
  }
  ui.frameTitle.textContent = tile.title;
  ui.frame.src = url;
  ui.frameView.hidden = false;
  document.body.style.overflow = "hidden";
  history.pushState({ frame: true }, "");
}

function closeFrame(viaButton) {
  if (ui.frameView.hidden) return;
  ui.frameView.hidden = true;
  ui.frame.src = "about:blank";
  document.body.style.overflow = "";
  if (viaButton && history.state && history.state.frame) history.back();
}

// ---- polling ---------------------------------------------------------------------------

async function refreshApps() {
  try {
    const data = await callApi("/apps");
    const apps = data && data.apps;
    if (!apps || !Array.isArray(apps.list)) return;
    state.deviceName = typeof apps.deviceName === "string" ? apps.deviceName : "";
    state.tiles = buildTiles(apps.list, readJson(KEY_ORDER, []));
    state.loaded = true;
    writeJson(KEY_APPS, state.tiles);
    renderTitle();
    renderTiles();
  } catch {
    // The screen keeps what it showed.
  }
}

async function refreshState() {
  try {
    const data = await callApi("/state");
    if (!data || typeof data.state !== "string") return;
    state.cloud = data.state;
    renderBadge();
  } catch {
    // The badge keeps what it showed.
  }
}

mount();
renderTitle();
renderBadge();
renderTiles();
refreshApps();
refreshState();
setInterval(refreshApps, APPS_PERIOD_MS);
setInterval(refreshState, STATE_PERIOD_MS);
