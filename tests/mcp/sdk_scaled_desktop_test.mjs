// Drives `talvane-mcp --max-edge 1280` on a 3840x2160 Xvfb with openbox through the official MCP TypeScript SDK, and
// judges every call from outside with xdotool and xwininfo: bad arguments are refused with nothing done on the desktop,
// good ones work, every structuredContent fits its tool's outputSchema, and coordinates map between the 1280x720
// screenshot and the desktop both ways.
// Usage: node sdk_scaled_desktop_test.mjs /path/to/talvane-mcp
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import AjvModule from "ajv";
import Ajv2020Module from "ajv/dist/2020.js";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const Ajv = AjvModule.default ?? AjvModule;
const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const binary = process.argv[2];
if (!binary) {
  console.error("usage: node sdk_scaled_desktop_test.mjs TALVANE_MCP");
  process.exit(2);
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
  }
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Polls `probe` until it returns a truthy value; the limit only keeps a broken run from hanging.
async function until(what, probe, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}
function text(result) {
  return result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
}

// A private X server on a display number of its own choosing (-displayfd), with openbox. Everything started here is
// stopped at the end, also when the set-up fails.
const work = fs.mkdtempSync(path.join(os.tmpdir(), "talvane-mcp-scaled-"));
const children = [];
const stopAll = () => {
  for (const child of children.reverse()) child.kill();
  fs.rmSync(work, { recursive: true, force: true });
};
process.on("exit", stopAll);
const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "3840x2160x24", "-nolisten", "tcp"], {
  stdio: ["ignore", "ignore", "ignore", "pipe"],
});
children.push(xvfb);
const display = await new Promise((resolve, reject) => {
  let got = "";
  xvfb.stdio[3].on("data", (chunk) => {
    got += chunk;
    if (got.includes("\n")) resolve(`:${got.trim()}`);
  });
  xvfb.on("exit", () => reject(new Error("Xvfb ended before it chose a display")));
});
const xenv = { ...process.env, DISPLAY: display, HOME: work };
delete xenv.WAYLAND_DISPLAY;
delete xenv.XAUTHORITY;
const x = (cmd, ...args) => execFileSync(cmd, args, { env: xenv, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
const pointer = () => {
  const out = x("xdotool", "getmouselocation", "--shell");
  return { x: Number(/X=(-?\d+)/.exec(out)[1]), y: Number(/Y=(-?\d+)/.exec(out)[1]) };
};
children.push(spawn("openbox", [], { env: xenv, stdio: "ignore" }));
// Windows mapped before the window manager runs would stay unmanaged (no frame, not in the client list).
await until("openbox", () => {
  try {
    return /window id/.test(x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"));
  } catch {
    return false;
  }
}, 60000);
// The visible windows of a class; xdotool search exits 1 when there are none.
const windowsOf = (windowClass) => {
  try {
    return x("xdotool", "search", "--onlyvisible", "--class", windowClass).trim();
  } catch {
    return "";
  }
};
// A terminal that records every byte typed into it, at a known place on the desktop.
const typed = path.join(work, "typed.txt");
children.push(spawn("xterm", ["-geometry", "80x24+1500+900", "-e", "sh", "-c", `stty raw -echo; cat > ${typed}`], {
  env: xenv,
  stdio: "ignore",
}));
const terminal = await until("the xterm window", () => windowsOf("xterm").split("\n")[0], 60000);
const geometry = () => {
  const info = x("xwininfo", "-id", terminal);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
};

const transport = new StdioClientTransport({
  command: binary,
  args: ["--max-edge", "1280", "--output-dir", work],
  env: xenv,
  stderr: "inherit",
});
const client = new Client({ name: "talvane-scaled-desktop-test", version: "1.0.0" });
// The schemas must compile under the 2020-12 dialect, MCP's default, and under draft-07, which many clients still use.
const ajv = new Ajv2020({ strict: true, allErrors: true });
const ajv7 = new Ajv({ strict: true, allErrors: true });
const outputValidators = new Map();
// Calls a tool; a success's structuredContent must fit the tool's outputSchema.
async function call(name, args, options) {
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  if (!result.isError) {
    const validate = outputValidators.get(name);
    assert.ok(validate, `${name} has an outputSchema`);
    assert.ok(validate(result.structuredContent), `${name}: ${JSON.stringify(validate.errors)} in ${JSON.stringify(result.structuredContent)}`);
    assert.deepEqual(JSON.parse(text(result)), result.structuredContent, `${name}: the text has the shape of structuredContent`);
  }
  return result;
}

try {
  await client.connect(transport);

  await check("every tool has a title, an English description and a valid outputSchema", async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 28);
    for (const tool of tools) {
      assert.ok(tool.title, tool.name);
      // Latin letters with accents may stand in examples (é); CJK would be the plugin's own text.
      assert.match(tool.description, /^[\x20-\x7e\u00c0-\u017f]+$/, `${tool.name} description is plain English`);
      for (const [name, property] of Object.entries(tool.inputSchema.properties ?? {})) {
        assert.match(property.description, /^[\x20-\x7e\u00c0-\u017f]+$/, `${tool.name}.${name}`);
      }
      assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
      ajv.compile(tool.inputSchema);
      ajv7.compile(tool.inputSchema);
      ajv7.compile(tool.outputSchema);
      outputValidators.set(tool.name, ajv.compile(tool.outputSchema));
    }
  });

  // A known starting point, read from outside.
  x("xdotool", "mousemove", "100", "100");
  const start = pointer();

  const bad = [
    ["mouse_move", { x: true, y: 5 }, /"x" must be an integer, got true/],
    ["mouse_move", { x: 5 }, /"y" is required/],
    ["mouse_move", { x: 5, y: 5, duration_ms: -1 }, /"duration_ms" must be an integer from 0 to 30000, got -1/],
    ["mouse_move", { x: 5, y: 5, speed: 3 }, /unknown parameter "speed"/],
    ["mouse_move", { x: "5", y: 5 }, /"x" must be an integer, got "5"/],
    ["mouse_move", { x: 5.5, y: 5 }, /"x" must be an integer, got 5.5/],
    ["mouse_click", { button: "sideways" }, /"button" must be one of "left", "middle", "right", got "sideways"/],
    ["mouse_click", { x: 10 }, /x and y must be provided together/],
    ["mouse_click", { x: 10, y: 10, count: 11 }, /"count" must be an integer from 1 to 10, got 11/],
    ["mouse_drag", { to_x: 10 }, /"to_y" is required/],
    ["mouse_drag", { from_x: 1, to_x: 10, to_y: 10 }, /from_x and from_y must be provided together/],
    ["mouse_button", { state: "pressed" }, /"state" must be one of "down", "up"/],
    ["mouse_scroll", {}, /"y" is required/],
    ["type_text", { text: 42 }, /"text" must be a string, got 42/],
    ["type_text", { text: "x", method: "fast" }, /"method" must be one of "type", "paste"/],
    ["key_press", { key: "a", modifiers: "ctrl" }, /"modifiers" must be an array of strings, got "ctrl"/],
    ["key_press", { key: "" }, /"key" must be a string that is not empty/],
    ["key_press", { key: "a", repeat: 500 }, /"repeat" must be an integer from 1 to 100, got 500/],
    ["key_toggle", { key: "shift" }, /"state" is required/],
    ["wait", {}, /"milliseconds" is required/],
    ["wait", { milliseconds: -5 }, /"milliseconds" must be an integer from 0 to 60000, got -5/],
    ["window_action", { pid: 0, action: "close" }, /"pid" must be an integer of at least 1, got 0/],
    ["launch_application", { target: "xmessage", arguments: "hi" }, /"arguments" must be an array of strings/],
    ["screenshot", { mode: "region", width: 0, height: 5 }, /"width" must be an integer of at least 1, got 0/],
    ["list_windows", { limit: 1000 }, /"limit" must be an integer from 1 to 200, got 1000/],
  ];
  await check("bad arguments are refused with isError, naming the parameter", async () => {
    for (const [tool, args, want] of bad) {
      const result = await call(tool, args);
      assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)}: ${text(result)}`);
      assert.match(text(result), want, `${tool} ${JSON.stringify(args)}`);
      // Half of a pair of coordinates is the plugin's to refuse, before it sends anything.
      if (!/provided together/.test(text(result))) assert.match(text(result), new RegExp(`^invalid arguments for ${tool}: `));
    }
  });
  await check("refused calls changed nothing on the desktop", async () => {
    assert.deepEqual(pointer(), start, "the pointer did not move");
    assert.equal(windowsOf("xmessage"), "", "no xmessage window");
    assert.ok(!fs.existsSync(typed) || fs.readFileSync(typed, "utf8") === "", "nothing was typed");
  });

  await check("a screenshot of the 3840x2160 desktop comes back 1280x720, with its scale", async () => {
    const result = await call("screenshot", {});
    assert.equal(result.isError, false, text(result));
    const image = result.content.find((c) => c.type === "image");
    const png = Buffer.from(image.data, "base64");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 720]);
    const shot = result.structuredContent.screenshots[0];
    assert.deepEqual(shot.bounds, { x: 0, y: 0, width: 1280, height: 720 });
    assert.deepEqual([shot.width, shot.height, shot.file_width, shot.file_height], [1280, 720, 3840, 2160]);
    assert.equal(shot.scale, 1 / 3);
    const file = fs.readFileSync(shot.path);
    assert.deepEqual([file.readUInt32BE(16), file.readUInt32BE(20)], [3840, 2160], "the file stays full size");
  });

  await check("screen_info reports the desktop in scaled coordinates", async () => {
    const result = await call("screen_info", {});
    assert.deepEqual(result.structuredContent.displays[0].bounds, { x: 0, y: 0, width: 1280, height: 720 });
  });

  await check("a click at a scaled point lands on the desktop pixel under it, and reads back scaled", async () => {
    const result = await call("mouse_click", { x: 400, y: 300, button: "left" });
    assert.equal(result.isError, false, text(result));
    assert.deepEqual(pointer(), { x: 1201, y: 901 }, "the centre of the scaled pixel");
    assert.deepEqual(result.structuredContent.position, { x: 400, y: 300 });
    const position = await call("mouse_position", {});
    assert.deepEqual(position.structuredContent, { x: 400, y: 300 });
    const moved = await call("mouse_move", { x: -10, y: 5, relative: true });
    assert.deepEqual(pointer(), { x: 1171, y: 916 });
    assert.deepEqual(moved.structuredContent.position, { x: 390, y: 305 });
  });

  await check("a window's scaled bounds round-trip to a click inside that window", async () => {
    // openbox may map the terminal a moment before it lists it among its clients.
    const window = await until("xterm among the window manager's clients", async () =>
      (await call("list_windows", { query: "xterm" })).structuredContent.windows[0]);
    const desktop = geometry();
    const { bounds } = window;
    assert.ok(bounds.width > 0 && bounds.width < desktop.width, JSON.stringify(bounds));
    const centre = { x: bounds.x + Math.floor(bounds.width / 2), y: bounds.y + Math.floor(bounds.height / 2) };
    await call("mouse_click", centre);
    const at = pointer();
    assert.ok(at.x >= desktop.x && at.x < desktop.x + desktop.width && at.y >= desktop.y && at.y < desktop.y + desktop.height,
      `${JSON.stringify(at)} inside ${JSON.stringify(desktop)}`);
  });

  await check("good calls work, and only they type: the terminal received exactly their bytes", async () => {
    // The click gave the terminal the focus; what is typed goes there once it has it.
    await until("the terminal to have the focus", () => {
      try {
        return x("xdotool", "getwindowfocus").trim() === terminal;
      } catch {
        return false;
      }
    });
    const typedResult = await call("type_text", { text: "ok" });
    assert.equal(typedResult.isError, false, text(typedResult));
    const key = await call("key_press", { key: "enter" });
    assert.equal(key.isError, false, text(key));
    await until("the typed bytes", () => fs.existsSync(typed) && fs.readFileSync(typed, "utf8").length >= 3);
    assert.equal(fs.readFileSync(typed, "utf8"), "ok\r");
    for (const [tool, args] of [["status", {}], ["permissions", {}], ["active_window", {}], ["pixel_color", { x: 5, y: 5 }],
      ["list_processes", { query: "xterm", limit: 5 }], ["mouse_scroll", { y: -1 }], ["clipboard", { action: "read" }],
      ["screenshot", { mode: "region", x: 10, y: 10, width: 30, height: 20, format: "jpeg", save_scaled: true }]]) {
      const result = await call(tool, args);
      if (tool === "clipboard" && result.isError) continue;  // no clipboard owner yet on a fresh server
      assert.equal(result.isError, false, `${tool}: ${text(result)}`);
      if (tool === "screenshot") {
        const shot = result.structuredContent.screenshots[0];
        assert.deepEqual(shot.bounds, { x: 10, y: 10, width: 30, height: 20 });
        assert.deepEqual([shot.width, shot.height, shot.file_width, shot.file_height], [30, 20, 30, 20], "saved scaled");
        const image = result.content.find((c) => c.type === "image");
        assert.equal(image.mimeType, "image/jpeg");
        assert.ok(fs.readFileSync(shot.path).equals(Buffer.from(image.data, "base64")), "the file is the image returned");
      }
    }
  });

  await check("a wait with a progress token reports progress up to its length", async () => {
    const seen = [];
    const result = await call("wait", { milliseconds: 1200 }, { onprogress: (p) => seen.push(p) });
    assert.equal(result.isError, false, text(result));
    // The SDK drops a notification it handles after the reply, so the last one (1200) may not show here; the protocol
    // test sees every notification.
    assert.ok(seen.length >= 1, JSON.stringify(seen));
    assert.equal(seen[0].progress, 0);
    assert.ok(seen.every((p, i) => p.total === 1200 && p.progress <= 1200 && (i === 0 || p.progress > seen[i - 1].progress)),
      JSON.stringify(seen));
  });
} catch (err) {
  failed++;
  console.log(`FAIL session: ${err && err.stack ? err.stack : err}`);
} finally {
  await client.close().catch(() => {});
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
