// Serves talvane-mcp over MCP's Streamable HTTP transport for the conformance suite, which speaks HTTP only: each
// HTTP session gets a talvane-mcp child of its own on stdio, and messages pass between the two transports unchanged.
// Usage: node conformance_bridge.mjs TALVANE_MCP [ARG...]; prints "listening PORT" once it accepts connections.
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { randomUUID } from "node:crypto";
import http from "node:http";

const [binary, ...args] = process.argv.slice(2);
if (!binary) {
  console.error("usage: node conformance_bridge.mjs TALVANE_MCP [ARG...]");
  process.exit(2);
}

const sessions = new Map();  // session id -> { http, stdio }

async function newSession() {
  const stdio = new StdioClientTransport({ command: binary, args, env: process.env, stderr: "inherit" });
  const session = { stdio, http: null, requests: new Map() };
  const web = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => sessions.set(id, session),
  });
  session.http = web;
  // Requests keep their ids end to end; a progress notification goes to the stream of the request that asked for it.
  web.onmessage = (message) => {
    const token = message.params?._meta?.progressToken;
    if (token !== undefined && message.id !== undefined) session.requests.set(token, message.id);
    stdio.send(message).catch((err) => console.error(`bridge: to talvane-mcp: ${err}`));
  };
  stdio.onmessage = (message) => {
    const token = message.method === "notifications/progress" ? message.params?.progressToken : undefined;
    const related = token !== undefined ? session.requests.get(token) : undefined;
    web.send(message, related !== undefined ? { relatedRequestId: related } : undefined)
      .catch((err) => console.error(`bridge: to the HTTP client: ${err}`));
  };
  web.onclose = () => {
    stdio.close().catch(() => {});
    if (web.sessionId) sessions.delete(web.sessionId);
  };
  await stdio.start();
  await web.start();
  return session;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

const server = http.createServer(async (req, res) => {
  try {
    const text = req.method === "POST" ? await readBody(req) : "";
    let body;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      res.writeHead(400, { "content-type": "application/json" }).end(
        JSON.stringify({ jsonrpc: "2.0", error: { code: -32700, message: "Parse error" } }));
      return;
    }
    const id = req.headers["mcp-session-id"];
    let session = id ? sessions.get(id) : undefined;
    if (!session && !id && req.method === "POST") session = await newSession();
    if (!session) {
      res.writeHead(404).end();
      return;
    }
    await session.http.handleRequest(req, res, body);
  } catch (err) {
    console.error(`bridge: ${err && err.stack ? err.stack : err}`);
    if (!res.headersSent) res.writeHead(500).end();
  }
});

server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
const stop = async () => {
  for (const { stdio } of sessions.values()) await stdio.close().catch(() => {});
  server.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
