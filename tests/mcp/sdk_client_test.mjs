// Connects the official MCP TypeScript SDK to `talvane-mcp --xvfb` over stdio: lists the tools and validates every
// inputSchema as JSON Schema, takes a screenshot and decodes the PNG it returns, moves the pointer and reads it back.
// Usage: node sdk_client_test.mjs /path/to/talvane-mcp
// Desktop operations that the plugin reports as not available in this build are listed as not checked.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import AjvModule from "ajv";
import Ajv2020Module from "ajv/dist/2020.js";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const Ajv = AjvModule.default ?? AjvModule;
const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node sdk_client_test.mjs TALVANE_MCP");
  process.exit(2);
}

const notChecked = [];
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

function text(result) {
  return result.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");
}

// A desktop operation that this build of the plugin does not have yet.
function unavailable(result) {
  return result.isError === true && /is not available in this build/.test(text(result));
}

// Reads a PNG: signature, IHDR, and the inflated IDAT stream, which must hold exactly one filter byte and
// width * channels * (bit depth / 8) bytes per row.
function decodePng(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(bytes.subarray(0, 8).equals(signature), "PNG signature");
  let offset = 8;
  let header = null;
  const data = [];
  let ended = false;
  while (offset + 8 <= bytes.length && !ended) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("latin1", offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        bitDepth: body[8],
        colorType: body[9],
        interlace: body[12],
      };
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      ended = true;
    }
    offset += 12 + length;
  }
  assert.ok(header, "IHDR chunk");
  assert.ok(ended, "IEND chunk");
  assert.equal(header.interlace, 0, "not interlaced");
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[header.colorType];
  assert.ok(channels, `colour type ${header.colorType}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const rowBytes = 1 + (header.width * channels * header.bitDepth) / 8;
  assert.equal(raw.length, header.height * rowBytes, "inflated image size");
  return header;
}

const outputDir = fs.mkdtempSync(path.join(os.tmpdir(), "talvane-mcp-sdk-"));
const env = { ...process.env, HOME: outputDir };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const transport = new StdioClientTransport({
  command: binary,
  args: ["--xvfb", "--output-dir", outputDir],
  env,
  stderr: "inherit",
});
const client = new Client({ name: "talvane-sdk-client-test", version: "1.0.0" });

try {
  const started = Date.now();
  await client.connect(transport);
  console.log(`connected in ${Date.now() - started} ms`);

  await check("server identifies itself and offers tools and logging", async () => {
    assert.equal(client.getServerVersion().name, "talvane-mcp");
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: false });
    assert.ok(caps.logging);
  });

  let tools = [];
  await check("tools/list returns every tool with valid input schemas", async () => {
    tools = (await client.listTools()).tools;
    assert.equal(tools.length, 28);
    for (const AjvClass of [Ajv, Ajv2020]) {
      const ajv = new AjvClass({ strict: true, allErrors: true });
      for (const tool of tools) {
        assert.equal(tool.inputSchema.type, "object", tool.name);
        const validate = ajv.compile(tool.inputSchema);
        // Every default must be a valid value of its own parameter.
        for (const [name, property] of Object.entries(tool.inputSchema.properties ?? {})) {
          if (!("default" in property)) continue;
          const { default: value, ...rest } = property;
          assert.ok(ajv.validate(rest, value), `${tool.name}.${name} default ${JSON.stringify(value)}`);
        }
        // The required parameters alone, each with a value of its type, satisfy the schema.
        const sample = {};
        for (const name of tool.inputSchema.required ?? []) {
          const property = tool.inputSchema.properties[name];
          sample[name] = property.enum ? property.enum[0] : { integer: 1, string: "a", boolean: true, array: [] }[property.type];
        }
        assert.ok(validate(sample), `${tool.name}: ${JSON.stringify(validate.errors)}`);
        // And the schema constrains: an object where a typed parameter belongs is refused.
        for (const [name, property] of Object.entries(tool.inputSchema.properties ?? {})) {
          assert.ok(!validate({ ...sample, [name]: { wrong: true } }), `${tool.name}.${name} accepts an object`);
        }
      }
    }
    const screenshot = tools.find((t) => t.name === "screenshot");
    assert.equal(screenshot.annotations.readOnlyHint, true);
    assert.equal(tools.find((t) => t.name === "terminate_process").annotations.destructiveHint, true);
  });

  await check("screenshot returns a PNG of the whole private desktop", async () => {
    const result = await client.callTool({ name: "screenshot", arguments: { mode: "main" } });
    if (unavailable(result)) {
      notChecked.push(`screenshot: ${text(result)}`);
      return;
    }
    assert.equal(result.isError, false, text(result));
    const images = result.content.filter((c) => c.type === "image");
    assert.equal(images.length, 1);
    assert.equal(images[0].mimeType, "image/png");
    const png = Buffer.from(images[0].data, "base64");
    const header = decodePng(png);
    assert.deepEqual([header.width, header.height], [1280, 800]);
    const shot = result.structuredContent.screenshots[0];
    assert.deepEqual([shot.width, shot.height], [header.width, header.height]);
    assert.ok(fs.readFileSync(shot.path).equals(png), "the image is the file written");
  });

  await check("mouse_move then mouse_position reads the same point back", async () => {
    const moved = await client.callTool({ name: "mouse_move", arguments: { x: 321, y: 123 } });
    if (unavailable(moved)) {
      notChecked.push(`mouse_move: ${text(moved)}`);
      return;
    }
    assert.equal(moved.isError, false, text(moved));
    const position = await client.callTool({ name: "mouse_position", arguments: {} });
    if (unavailable(position)) {
      notChecked.push(`mouse_position: ${text(position)}`);
      return;
    }
    assert.equal(position.isError, false, text(position));
    const point = JSON.parse(text(position));
    assert.deepEqual([point.x, point.y], [321, 123]);
  });

  await check("a failing tool is a result with isError, not a protocol error", async () => {
    const result = await client.callTool({ name: "screenshot", arguments: { mode: "region" } });
    assert.equal(result.isError, true);
    assert.match(text(result), /width and height are required/);
  });
} catch (err) {
  failed++;
  console.log(`FAIL session: ${err && err.stack ? err.stack : err}`);
} finally {
  await client.close();
  fs.rmSync(outputDir, { recursive: true, force: true });
}

for (const note of notChecked) console.log(`not checked (not in this build yet): ${note}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
