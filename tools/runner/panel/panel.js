// The front panel's behaviour: one state document at a time from the event
// stream (/api/events, the same document as GET /api/state) is drawn into
// the page, and every control posts one action. The page keeps no state of
// the node of its own beyond the chart's history: what it shows is always
// the last document the runner sent.
"use strict";

(function () {
  const token = new URLSearchParams(location.search).get("token");

  // Sensor colours, tied to the board file's entry: an entry keeps its colour
  // when a rescan renumbers the node's sensors.
  const PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                   "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79", "#ad494a"];
  const colourOf = (entry) => PALETTE[entry % PALETTE.length];
  const FAULTS = [["none", "none", "no fault"],
                  ["crc", "CRC", "Read Scratchpad sends a bad CRC"],
                  ["endless_conversion", "stuck", "conversions never end"],
                  ["hold_low", "low", "the sensor holds the 1-Wire line low"]];
  const TEMP_MIN = -55, TEMP_MAX = 125;
  // How much simulated time the charts keep, and at most how many samples.
  const HISTORY_S = 120, HISTORY_POINTS = 900;
  const FRAME_LINES = 500;
  // After the user moves a sensor's control, the page leaves it alone this
  // long (wall time), so that a document sent before the action took effect
  // does not pull it back.
  const HOLD_MS = 1500;

  const $ = (id) => document.getElementById(id);

  // ---- actions ----------------------------------------------------------
  function withToken(path) {
    return token ? path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : path;
  }

  function showError(text) {
    const line = $("error");
    line.textContent = text;
    line.classList.toggle("shown", text !== "");
  }

  // After a success the line says only what still holds: a lost stream.
  function clearError() {
    showError(streamError ? STREAM_LOST : "");
  }

  // Actions go to the runner one at a time, in the order the user took
  // them: a browser sends concurrent requests over several connections, and
  // two temperatures sent at once could arrive the wrong way round.
  let queue = Promise.resolve();

  function post(path, body) {
    const done = queue.then(() => send(path, body));
    queue = done;
    return done;
  }

  // Sends one action; a refusal or a lost connection is shown in the error
  // line, a success clears it.
  async function send(path, body) {
    const headers = {"Content-Type": "application/json"};
    if (token) headers["Authorization"] = "Bearer " + token;
    let reply;
    try {
      reply = await fetch(path, {method: "POST", headers, body: JSON.stringify(body || {})});
    } catch (e) {
      showError(`${path}: the runner does not answer (${e.message})`);
      return false;
    }
    let doc = null;
    try { doc = await reply.json(); } catch (e) { doc = null; }
    if (!reply.ok || !doc || doc.ok !== true) {
      const why = doc && doc.error ? doc.error : `HTTP ${reply.status}`;
      showError(`${path}: ${why}`.replace(/\s+/g, " "));
      return false;
    }
    clearError();
    return true;
  }

  // ---- the charts -------------------------------------------------------
  const history = {sensors: new Map()}; // entry -> arrays of samples
  let tempChart = null, bitChart = null, lastTime = null;

  function makeCharts() {
    if (typeof Chart === "undefined") {
      showError("Chart.js did not load (/assets/chart.js): no charts");
      return;
    }
    Chart.defaults.font.size = 11;
    Chart.defaults.animation = false;
    // The two charts share their time axis: the same width beside it keeps
    // their seconds one above the other.
    const axisWidth = (scale) => { scale.width = 64; };
    const time = (title) => ({type: "linear", title: {display: title, text: "simulated time (s)"},
                              ticks: {includeBounds: false}});
    const common = {
      responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
      interaction: {mode: "nearest", intersect: false},
      plugins: {legend: {display: false}, tooltip: {enabled: true}},
    };
    tempChart = new Chart($("temp-chart"), {
      type: "line",
      data: {datasets: []},
      options: Object.assign({}, common, {
        scales: {
          x: time(true),
          y: {type: "linear", title: {display: true, text: "°C"}, grace: "5%", afterFit: axisWidth},
        },
        elements: {point: {radius: 0}, line: {borderWidth: 1.5}},
      }),
    });
    bitChart = new Chart($("bit-chart"), {
      type: "line",
      data: {datasets: []},
      options: Object.assign({}, common, {
        scales: {
          x: time(false),
          // One tick per lane, labelled with the lane's sensor and bit.
          y: {type: "linear", reverse: true, min: -0.5, max: 0.5, afterFit: axisWidth,
              afterBuildTicks: (scale) => { scale.ticks = bitLabels.map((_, value) => ({value})); },
              ticks: {autoSkip: false, callback: (v) => bitLabels[v] || ""},
              grid: {offset: true, drawTicks: false}},
        },
        elements: {point: {radius: 0}, line: {borderWidth: 1.5, stepped: true}},
      }),
    });
  }

  let bitLabels = [];

  // One sensor's datasets: band low and high (filled between), setpoint,
  // reading; in the bit chart its on and off lanes.
  function sensorSeries(entry) {
    let s = history.sensors.get(entry);
    if (!s) {
      s = {reading: [], setpoint: [], low: [], high: [], on: [], off: [], index: null, hasBits: false};
      history.sensors.set(entry, s);
    }
    return s;
  }

  function trim(arr, from) {
    let n = 0;
    while (n < arr.length && (arr[n].x < from || arr.length - n > HISTORY_POINTS)) n++;
    if (n) arr.splice(0, n);
  }

  function record(state) {
    const t = state.time_s;
    if (lastTime !== null && t < lastTime) history.sensors.clear(); // a new run of time
    if (lastTime !== null && t === lastTime) return;
    lastTime = t;
    for (const sensor of state.sensors || []) {
      const s = sensorSeries(sensor.entry);
      s.index = sensor.index;
      s.reading.push({x: t, y: sensor.reading_c === null || sensor.reading_c === undefined ? null : sensor.reading_c});
      const sp = typeof sensor.setpoint_c === "number" ? sensor.setpoint_c : null;
      const h = typeof sensor.hysteresis_c === "number" ? sensor.hysteresis_c : null;
      s.setpoint.push({x: t, y: sp});
      s.low.push({x: t, y: sp !== null && h !== null ? sp - h : null});
      s.high.push({x: t, y: sp !== null && h !== null ? sp + h : null});
      const bits = relayBits(sensor);
      s.hasBits = bits !== null;
      s.on.push({x: t, y: bits ? bits.on : null});
      s.off.push({x: t, y: bits ? bits.off : null});
    }
    for (const [entry, s] of history.sensors) {
      for (const k of ["reading", "setpoint", "low", "high", "on", "off"]) trim(s[k], t - HISTORY_S);
      if (s.reading.length === 0) history.sensors.delete(entry);
    }
  }

  function drawCharts() {
    if (!tempChart) return;
    const entries = [...history.sensors.keys()].sort((a, b) => a - b);
    const temps = [];
    // Bands of many sensors lie over one another: each the fainter.
    const bandAlpha = entries.length <= 4 ? "22" : entries.length <= 10 ? "12" : "08";
    for (const entry of entries) {
      const s = history.sensors.get(entry), c = colourOf(entry);
      const name = s.index ? `sensor ${s.index}` : `entry ${entry}`;
      temps.push({label: `${name} band low`, data: s.low, borderColor: "transparent", pointRadius: 0, fill: false});
      temps.push({label: `${name} band`, data: s.high, borderColor: "transparent", backgroundColor: c + bandAlpha,
                  fill: "-1"});
      temps.push({label: `${name} setpoint`, data: s.setpoint, borderColor: c, borderDash: [5, 4], borderWidth: 1});
      temps.push({label: `${name} reading`, data: s.reading, borderColor: c, borderWidth: 2, spanGaps: false});
    }
    tempChart.data.datasets = temps;

    // The bits as lanes, two per sensor that has them (on above off), each
    // lane a step between its grid line and the next; the lane's label
    // stands on its own line.
    const bits = [];
    bitLabels = [];
    let lane = 0;
    // In the node's order, as the lanes are labelled.
    const byIndex = [...entries].sort((a, b) =>
      (history.sensors.get(a).index || 1e9) - (history.sensors.get(b).index || 1e9) || a - b);
    for (const entry of byIndex) {
      const s = history.sensors.get(entry);
      if (!s.hasBits) continue;
      const c = colourOf(entry), name = s.index ? `${s.index}` : `e${entry}`;
      for (const [kind, dash] of [["on", []], ["off", [4, 3]]]) {
        // 0 at the lane's floor, 1 near its ceiling, the 1s filled.
        const floor = lane + 0.35;
        bits.push({label: `sensor ${name} ${kind}`, borderColor: c, borderDash: dash, stepped: true,
                   fill: {value: floor}, backgroundColor: c + (kind === "on" ? "55" : "25"),
                   data: s[kind].map((p) => ({x: p.x, y: p.y === null ? null : floor - 0.7 * p.y}))});
        bitLabels[lane] = `${name} ${kind}`;
        lane++;
      }
    }
    bitChart.data.datasets = bits;
    bitChart.options.scales.y.min = -0.5;
    bitChart.options.scales.y.max = Math.max(lane, 1) - 0.5;
    $("bit-chart").parentElement.style.height = `${Math.max(60, 22 * lane + 40)}px`;
    // Both charts over the same span: from the oldest sample kept to now.
    if (lastTime !== null) {
      let first = lastTime;
      for (const s of history.sensors.values()) if (s.reading.length) first = Math.min(first, s.reading[0].x);
      const last = Math.max(lastTime, first + 1);
      const step = niceStep((last - first) / 10);
      first = Math.floor(first / step) * step; // the ticks on whole steps
      for (const chart of [tempChart, bitChart]) {
        chart.options.scales.x.min = first;
        chart.options.scales.x.max = last;
        chart.options.scales.x.ticks.stepSize = step;
      }
    }
    tempChart.update("none");
    bitChart.update("none");
  }

  // The smallest of 1, 2, 5 times a power of ten not below `rough`.
  function niceStep(rough) {
    const ten = Math.pow(10, Math.floor(Math.log10(Math.max(rough, 1e-3))));
    return [1, 2, 5, 10].map((m) => m * ten).find((v) => v >= rough);
  }

  // The relay bits of a sensor as {on, off}, or null for one that has none
  // (sensors past the sixteenth): the document gives [on, off].
  function relayBits(sensor) {
    const r = sensor.relay;
    if (Array.isArray(r) && r.length >= 2) return {on: r[0] ? 1 : 0, off: r[1] ? 1 : 0};
    if (r && typeof r === "object" && "on" in r) return {on: r.on ? 1 : 0, off: r.off ? 1 : 0};
    return null;
  }

  // ---- the sensor table -------------------------------------------------
  const rows = new Map(); // entry -> {tr, cells, heldUntil}

  function fmt(v, digits = 1) {
    return typeof v === "number" && isFinite(v) ? v.toFixed(digits) : "–";
  }

  function sensorRow(sensor) {
    const entry = sensor.entry;
    let row = rows.get(entry);
    if (row) return row;
    const tr = document.createElement("tr");
    tr.dataset.entry = entry;
    tr.innerHTML = `
      <td class="who"><span class="swatch"></span><span class="index"></span> <span class="entry"></span></td>
      <td class="rom mono"></td>
      <td class="reading num"></td>
      <td class="plant">
        <input class="temp-slider" type="range" min="${TEMP_MIN}" max="${TEMP_MAX}" step="0.5"
               aria-label="temperature of entry ${entry}">
        <input class="temp-value" type="number" step="0.5" aria-label="temperature of entry ${entry}, °C">
        <span class="unit">°C</span>
      </td>
      <td class="setpoint num"></td>
      <td class="relay-bits"><span class="bit on" title="on bit">on</span><span class="bit off" title="off bit">off</span></td>
      <td class="plug"><label class="switch"><input class="plug-switch" type="checkbox"><span></span></label></td>
      <td class="faults"></td>`;
    tr.querySelector(".swatch").style.background = colourOf(entry);
    const faults = tr.querySelector(".faults");
    for (const [kind, label, title] of FAULTS) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "fault";
      b.dataset.fault = kind;
      b.textContent = label;
      b.title = title;
      b.addEventListener("click", () => act(row, `/api/sensors/${entry}/fault`, {kind}));
      faults.appendChild(b);
    }
    const slider = tr.querySelector(".temp-slider"), number = tr.querySelector(".temp-value");
    row = {tr, entry, heldUntil: 0, slider, number, wanted: null, sending: false};
    slider.addEventListener("input", () => { number.value = slider.value; hold(row); });
    slider.addEventListener("change", () => setTemperature(row, Number(slider.value)));
    number.addEventListener("input", () => hold(row));
    number.addEventListener("change", () => {
      if (number.value.trim() === "") return;
      setTemperature(row, Number(number.value));
    });
    const plug = tr.querySelector(".plug-switch");
    plug.addEventListener("change", () => act(row, `/api/sensors/${entry}/plug`, {plugged: plug.checked}));
    rows.set(entry, row);
    return row;
  }

  function hold(row) { row.heldUntil = performance.now() + HOLD_MS; }

  // An action on one sensor's controls. While it is under way, and a little
  // after, the runner's documents leave those controls alone; a refused one
  // puts them back at once to what the runner last said.
  async function act(row, path, body) {
    hold(row);
    const done = await post(path, body);
    if (done) {
      hold(row); // the runner's next document shows the action's effect
    } else {
      row.heldUntil = 0;
      if (row.last) showControls(row, row.last);
    }
    return done;
  }

  function showControls(row, sensor) {
    row.slider.value = sensor.plant_c;
    row.number.value = fmt(sensor.plant_c);
    row.tr.querySelector(".plug-switch").checked = !!sensor.plugged;
  }

  // A slider moved by its keys sends a value per step: while one is under
  // way only the last of those that follow is sent after it.
  async function setTemperature(row, celsius) {
    row.wanted = celsius;
    if (row.sending) return;
    row.sending = true;
    while (row.wanted !== null) {
      const value = row.wanted;
      row.wanted = null;
      await act(row, `/api/sensors/${row.entry}/temperature`, {celsius: value});
    }
    row.sending = false;
  }

  function drawSensors(sensors) {
    const body = $("sensor-table").querySelector("tbody");
    const seen = new Set();
    const ordered = [...sensors].sort((a, b) => a.entry - b.entry);
    ordered.forEach((sensor, i) => {
      const row = sensorRow(sensor);
      seen.add(sensor.entry);
      if (body.children[i] !== row.tr) body.insertBefore(row.tr, body.children[i] || null);
      const tr = row.tr;
      const lost = sensor.reading_c === null || sensor.reading_c === undefined || !sensor.connected;
      tr.classList.toggle("lost", lost);
      tr.classList.toggle("unplugged", !sensor.plugged);
      tr.querySelector(".index").textContent = sensor.index ? `#${sensor.index}` : "#–";
      tr.querySelector(".index").title = sensor.index ? "the node's sensor number" : "not listed by the node";
      tr.querySelector(".entry").textContent = `entry ${sensor.entry}`;
      tr.querySelector(".rom").textContent = sensor.rom || "";
      const reading = tr.querySelector(".reading");
      reading.textContent = lost ? "lost" : `${fmt(sensor.reading_c)} °C`;
      tr.querySelector(".setpoint").textContent =
        `${fmt(sensor.setpoint_c)} ± ${fmt(sensor.hysteresis_c)} °C`;
      const bits = relayBits(sensor);
      const on = tr.querySelector(".bit.on"), off = tr.querySelector(".bit.off");
      on.classList.toggle("set", !!(bits && bits.on));
      off.classList.toggle("set", !!(bits && bits.off));
      tr.querySelector(".relay-bits").classList.toggle("none", !bits);
      row.last = sensor;
      if (performance.now() >= row.heldUntil && document.activeElement !== row.number) showControls(row, sensor);
      for (const b of tr.querySelectorAll("button.fault")) {
        b.classList.toggle("active", b.dataset.fault === (sensor.fault || "none"));
      }
    });
    for (const [entry, row] of rows) {
      if (!seen.has(entry)) { row.tr.remove(); rows.delete(entry); }
    }
    const listed = sensors.filter((s) => s.index).length;
    $("sensor-count").textContent = `${sensors.length} on the line, ${listed} listed by the node`;
    $("no-sensors").hidden = sensors.length > 0;
  }

  // ---- board, calendar, Modbus ------------------------------------------
  let lastActivity = null;

  function drawBoard(state) {
    const pins = state.pins || {};
    $("led").classList.toggle("on", !!pins.led_pc13);
    $("relay").classList.toggle("on", !!pins.relay_pa10);
    const activity = pins.line_activity;
    $("line").classList.toggle("on", lastActivity !== null && activity !== lastActivity);
    lastActivity = activity;
    $("line-count").textContent = activity === undefined ? "–" : String(activity);
    const cal = state.calendar || {};
    $("cal-date").textContent = cal.date || "–";
    $("cal-time").textContent = cal.time || "";
  }

  function drawRun(state) {
    $("image").textContent = state.image || "–";
    $("time").textContent = `${fmt(state.time_s, 3)} s`;
    $("speed").textContent = state.speed === 0 ? "as fast as it goes" : `${state.speed}×`;
    const behind = typeof state.behind_s === "number" && state.behind_s > 0.05;
    $("behind").hidden = !behind;
    $("behind-s").textContent = behind ? `${fmt(state.behind_s)} s` : "";
    $("restarts").hidden = !state.restarts;
    $("restarts-n").textContent = String(state.restarts || 0);
    const badge = $("run-state");
    badge.textContent = state.paused ? "paused" : "running";
    badge.className = "badge " + (state.paused ? "paused" : "running");
    $("pause").textContent = state.paused ? "Resume" : "Pause";
    $("pause").dataset.paused = state.paused ? "1" : "0";
    const select = $("speed-select");
    if (document.activeElement !== select) {
      const v = String(state.speed);
      if ([...select.options].some((o) => o.value === v)) select.value = v;
    }
  }

  function drawCounters(modbus) {
    const body = $("counters").querySelector("tbody");
    const counters = (modbus && modbus.counters) || {};
    const keys = Object.keys(counters);
    if (body.dataset.keys !== keys.join(",")) {
      body.innerHTML = "";
      for (const k of keys) {
        const tr = document.createElement("tr");
        tr.dataset.counter = k;
        tr.innerHTML = `<th></th><td class="num"></td>`;
        tr.firstChild.textContent = k.replace(/_/g, " ");
        body.appendChild(tr);
      }
      body.dataset.keys = keys.join(",");
    }
    for (const tr of body.children) tr.lastChild.textContent = String(counters[tr.dataset.counter]);
  }

  // The frame log grows at the bottom: frames of the new document after the
  // last one shown are appended; the view follows unless scrolled up.
  let lastFrameKey = null;
  const frameKey = (f) => `${f.t}|${f.dir}|${f.hex}`;

  function drawFrames(modbus) {
    const frames = (modbus && modbus.frames) || [];
    if (frames.length === 0) return;
    let start = 0;
    if (lastFrameKey !== null) {
      const at = frames.map(frameKey).lastIndexOf(lastFrameKey);
      start = at >= 0 ? at + 1 : 0;
    }
    if (start >= frames.length) return;
    const log = $("frames");
    const follow = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    for (const f of frames.slice(start)) {
      const div = document.createElement("div");
      div.className = "frame " + (f.dir === "tx" ? "tx" : "rx");
      const t = document.createElement("span");
      t.className = "t";
      t.textContent = fmt(f.t, 4);
      const d = document.createElement("span");
      d.className = "dir";
      d.textContent = f.dir === "tx" ? "node →" : "→ node";
      const hex = document.createElement("span");
      hex.className = "hex";
      hex.textContent = f.hex;
      const text = document.createElement("span");
      text.className = "text";
      text.textContent = f.text || "";
      div.append(t, d, hex, text);
      log.appendChild(div);
    }
    while (log.children.length > FRAME_LINES) log.firstChild.remove();
    lastFrameKey = frameKey(frames[frames.length - 1]);
    if (follow) log.scrollTop = log.scrollHeight;
  }

  // ---- the stream -------------------------------------------------------
  let streamError = false, documents = 0;
  const STREAM_LOST = "event stream lost: the runner does not answer; connecting again";

  function draw(state) {
    drawRun(state);
    drawBoard(state);
    drawSensors(state.sensors || []);
    drawCounters(state.modbus);
    drawFrames(state.modbus);
    record(state);
    drawCharts();
    // For whoever watches the page from outside (the browser test): the
    // time of the document shown and how many have come.
    documents++;
    document.body.dataset.time = String(state.time_s);
    document.body.dataset.documents = String(documents);
  }

  function connect() {
    const events = new EventSource(withToken("/api/events"));
    events.addEventListener("state", (e) => {
      let state;
      try { state = JSON.parse(e.data); } catch (err) {
        showError(`event stream: a document that is not JSON (${err.message})`);
        return;
      }
      if (streamError) { streamError = false; showError(""); }
      draw(state);
    });
    events.addEventListener("error", () => {
      // EventSource connects again by itself; the line says so meanwhile.
      streamError = true;
      showError(STREAM_LOST);
      $("run-state").textContent = "disconnected";
      $("run-state").className = "badge lost";
    });
  }

  function wire() {
    $("pause").addEventListener("click", () =>
      post($("pause").dataset.paused === "1" ? "/api/resume" : "/api/pause"));
    $("speed-select").addEventListener("change", () =>
      post("/api/speed", {factor: Number($("speed-select").value)}));
    $("reset").addEventListener("click", () => post("/api/reset"));
    $("power-battery").addEventListener("click", () => post("/api/power", {battery: true}));
    $("power-nobattery").addEventListener("click", () => post("/api/power", {battery: false}));
    $("line-fault").addEventListener("click", () =>
      post("/api/line/fault", {kind: $("line-fault-kind").value, count: Number($("line-fault-count").value)}));
  }

  wire();
  makeCharts();
  connect();
})();
