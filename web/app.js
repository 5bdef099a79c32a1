// SPDX-License-Identifier: GPL-3.0-or-later
// The page over `tessaly serve`'s API: a day's transmissions in a list and an
// activity strip, one player, and new transmissions as they close.
"use strict";

const MINUTES_PER_DAY = 1440;
const state = {
  day: "",          // YYYY-MM-DD, local
  items: [],        // the day's transmissions, newest first
  current: -1,      // index in items of the one playing or chosen
  playOn: false,    // "play from here": on through the newer ones
};
const $ = (id) => document.getElementById(id);
const player = () => $("player");

function pad(n) { return String(n).padStart(2, "0"); }
function localDay(date) { return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`; }
function dayStart(day) { const [y, m, d] = day.split("-").map(Number); return new Date(y, m - 1, d); }
function startOf(t) { return new Date(t.start_utc || t.start); }
function clock(date) { return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`; }
function seconds(s) { return s >= 60 ? `${Math.floor(s / 60)}:${pad(Math.round(s % 60))}` : `${Number(s).toFixed(1)} s`; }

async function getJson(url) {
  const response = await fetch(url, { credentials: "same-origin" });
  if (response.status === 401) { location.href = "/"; throw new Error("signed out"); }
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

async function loadDay(day) {
  state.day = day;
  $("day").value = day;
  const from = dayStart(day);
  const to = new Date(from.getFullYear(), from.getMonth(), from.getDate() + 1);
  const q = `since=${encodeURIComponent(from.toISOString())}&until=${encodeURIComponent(new Date(to - 1).toISOString())}`;
  state.items = await getJson(`/api/transmissions?${q}&limit=100000`);
  state.current = -1;
  renderList();
  drawStrip();
}

function row(t, fresh) {
  const tr = document.createElement("tr");
  if (fresh) tr.classList.add("fresh");
  const start = startOf(t);
  const cells = [clock(start), seconds(t.duration), t.channel || "", t.peak_dbfs == null ? "" : `${Number(t.peak_dbfs).toFixed(2)} dBFS`];
  cells.forEach((text, i) => {
    const td = document.createElement("td");
    td.textContent = text;
    if (i !== 2) td.className = "num";
    tr.appendChild(td);
  });
  const rec = document.createElement("td");
  rec.className = "rec-name";
  rec.textContent = t.recording;
  tr.appendChild(rec);
  const actions = document.createElement("td");
  actions.className = "actions";
  const play = document.createElement("button");
  play.textContent = "Play";
  play.className = "play";
  play.addEventListener("click", () => playItem(state.items.indexOf(t), false));
  const from = document.createElement("button");
  from.textContent = "Play from here";
  from.className = "play-from";
  from.addEventListener("click", () => playItem(state.items.indexOf(t), true));
  const download = document.createElement("a");
  download.textContent = "Download";
  download.className = "button";
  download.href = t.audio;
  download.download = "";
  actions.append(play, from, download);
  tr.appendChild(actions);
  tr.addEventListener("click", (e) => { if (e.target === tr || e.target.tagName === "TD") choose(state.items.indexOf(t)); });
  return tr;
}

function renderList() {
  const body = $("list").tBodies[0];
  body.replaceChildren(...state.items.map((t) => row(t, false)));
  $("empty").hidden = state.items.length > 0;
  highlight();
}

function highlight() {
  const rows = $("list").tBodies[0].rows;
  for (let i = 0; i < rows.length; i++) rows[i].classList.toggle("current", i === state.current);
}

function choose(index) {
  if (index < 0 || index >= state.items.length) return;
  state.current = index;
  highlight();
  drawStrip();
  $("list").tBodies[0].rows[index].scrollIntoView({ block: "nearest" });
}

function playItem(index, playOn) {
  if (index < 0 || index >= state.items.length) return;
  state.playOn = playOn;
  choose(index);
  const t = state.items[index];
  const audio = player();
  audio.src = t.audio;
  audio.play().catch(() => {});
  $("now-playing").textContent = `${clock(startOf(t))}  ${t.recording}${playOn ? "  (playing on)" : ""}`;
}

// Newer is up the list: "play from here" goes on towards the top.
function onEnded() {
  if (state.playOn && state.current > 0) playItem(state.current - 1, true);
}

function drawStrip() {
  const canvas = $("strip");
  const width = canvas.clientWidth || 600;
  const height = canvas.clientHeight || 64;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.scale(ratio, ratio);
  g.clearRect(0, 0, width, height);
  const perMinute = new Array(MINUTES_PER_DAY).fill(0);
  const from = dayStart(state.day).getTime();
  for (const t of state.items) {
    const minute = Math.floor((startOf(t).getTime() - from) / 60000);
    if (minute >= 0 && minute < MINUTES_PER_DAY) perMinute[minute]++;
  }
  const most = Math.max(1, ...perMinute);
  g.fillStyle = "#2a3038";
  for (let h = 1; h < 24; h++) g.fillRect(Math.round(width * h / 24), 0, 1, height);
  g.fillStyle = "#4fb0ff";
  // At least 2 px: a single transmission in a day still shows at a glance.
  const barWidth = Math.max(2, width / MINUTES_PER_DAY);
  perMinute.forEach((count, minute) => {
    if (count === 0) return;
    const h = Math.max(3, Math.round((height - 4) * count / most));
    g.fillRect(width * minute / MINUTES_PER_DAY, height - h, barWidth, h);
  });
  if (state.current >= 0) {
    const minute = (startOf(state.items[state.current]).getTime() - from) / 60000;
    g.fillStyle = "#ffffff";
    g.fillRect(width * minute / MINUTES_PER_DAY, 0, 1, height);
  }
}

// A click on the strip chooses the transmission nearest that time.
function onStripClick(event) {
  if (state.items.length === 0) return;
  const rect = $("strip").getBoundingClientRect();
  const at = dayStart(state.day).getTime() + (event.clientX - rect.left) / rect.width * MINUTES_PER_DAY * 60000;
  let best = 0;
  state.items.forEach((t, i) => {
    if (Math.abs(startOf(t) - at) < Math.abs(startOf(state.items[best]) - at)) best = i;
  });
  choose(best);
}

function onKey(event) {
  if (event.target.tagName === "INPUT" || event.ctrlKey || event.metaKey || event.altKey) return;
  const audio = player();
  if (event.key === " ") {
    event.preventDefault();
    if (!audio.src && state.items.length > 0) playItem(Math.max(state.current, 0), false);
    else if (audio.paused) audio.play().catch(() => {});
    else audio.pause();
  } else if (event.key === "j") {
    playItem(Math.min(state.current + 1, state.items.length - 1), state.playOn);
  } else if (event.key === "k") {
    playItem(Math.max(state.current - 1, 0), state.playOn);
  }
}

async function loadRecordings() {
  const recordings = await getJson("/api/recordings");
  const box = $("recordings");
  box.replaceChildren(...recordings.map((r) => {
    const span = document.createElement("span");
    span.className = "rec";
    span.textContent = `${r.recording}: ${r.transmissions}`;
    if (r.listed_from === "log") span.title = r.note;
    if (r.writing) {
      const badge = document.createElement("span");
      badge.className = "badge";
      badge.textContent = "recording now";
      span.appendChild(badge);
    }
    return span;
  }));
}

// A new transmission goes in at its place (the top, as a rule) when it
// belongs to the day shown; the current one keeps its highlight.
function onTransmission(t) {
  if (localDay(startOf(t)) !== state.day) return;
  if (state.items.some((x) => x.audio === t.audio)) return;
  let at = 0;
  while (at < state.items.length && startOf(state.items[at]) > startOf(t)) at++;
  state.items.splice(at, 0, t);
  if (state.current >= at) state.current++;
  const body = $("list").tBodies[0];
  body.insertBefore(row(t, true), body.rows[at] || null);
  $("empty").hidden = true;
  highlight();
  drawStrip();
  const audio = player();
  if ($("follow").checked && (audio.paused || audio.ended)) playItem(at, false);
  loadRecordings().catch(() => {});
}

function follow() {
  const events = new EventSource("/api/events");
  events.addEventListener("open", () => { $("live").textContent = "live"; $("live").classList.add("on"); });
  events.addEventListener("error", () => { $("live").textContent = "reconnecting"; $("live").classList.remove("on"); });
  events.addEventListener("transmission", (e) => onTransmission(JSON.parse(e.data)));
  events.addEventListener("recording", () => loadRecordings().catch(() => {}));
}

async function start() {
  player().addEventListener("ended", onEnded);
  $("strip").addEventListener("click", onStripClick);
  $("day").addEventListener("change", () => { if ($("day").value) loadDay($("day").value); });
  document.addEventListener("keydown", onKey);
  window.addEventListener("resize", drawStrip);
  await loadRecordings();
  // Today, or the last day that has anything.
  const newest = await getJson("/api/transmissions?limit=1");
  const today = localDay(new Date());
  await loadDay(newest.length > 0 && localDay(startOf(newest[0])) < today ? localDay(startOf(newest[0])) : today);
  follow();
}

start();
