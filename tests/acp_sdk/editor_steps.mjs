// Plays a list of steps against `nuvrel acp` through the 0.x SDK's own
// client, as an editor would, and reports everything it saw, so the test
// that wrote the steps judges the outcome. The one argument is a JSON object:
//   binary, args, env, cwd   how to start the agent
//   permission               the option id every permission request is answered with
//   steps                    the steps, each {op, ...}:
//     connect                      a new agent process (the next connection)
//     initialize
//     new                          session/new in cwd; its id is the session's
//     load                         session/load of the session
//     prompt {text | blocks, name, wait}
//                                  a prompt; with wait false it runs on, and
//                                  `await {name}` takes its answer later
//     await {name}
//     cancel                       session/cancel of the session
//     mark                         waitUpdate looks only at later updates
//     waitUpdate {match}           an update of the connection whose fields
//                                  include `match` (compared as a subset)
//     waitFile {path}              until the file exists
//     repeat {times, steps}
//     close                        ends the connection's input and awaits its exit
// Prints {steps, connections: [{updates, permissions}], failure} on stdout.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const config = JSON.parse(process.argv[2]);
const report = { steps: [], connections: [], schemaErrors: [], failure: null };

// The SDK reports what fails its schema checks on the console and drops it.
const consoleError = console.error;
console.error = (...args) => {
  report.schemaErrors.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" "));
  consoleError(...args);
};

const children = [];
function finish(code) {
  for (const child of children) child.kill("SIGKILL");
  process.stdout.write(JSON.stringify(report) + "\n", () => process.exit(code));
}

function withTimeout(promise, what, ms = 240000) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("timed out: " + what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function includes(value, want) {
  if (want === null || typeof want !== "object") return value === want;
  if (value === null || typeof value !== "object") return false;
  return Object.entries(want).every(([k, v]) => includes(value[k], v));
}

function connect() {
  const child = spawn(config.binary, config.args, {
    cwd: config.cwd,
    env: config.env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  const seen = { updates: [], permissions: [] };
  report.connections.push(seen);
  const waiters = [];
  const conn = {
    seen,
    mark: 0,
    exited: new Promise((resolve) => child.on("exit", (code) => resolve(code))),
    child,
    waitUpdate(match, what) {
      const found = seen.updates.slice(conn.mark).find((u) => includes(u, match));
      if (found) return Promise.resolve(found);
      return withTimeout(new Promise((resolve) => waiters.push({ match, resolve })), what);
    },
  };
  const client = {
    sessionUpdate: async (params) => {
      seen.updates.push(params.update);
      for (const w of waiters.splice(0)) {
        if (includes(params.update, w.match)) w.resolve(params.update);
        else waiters.push(w);
      }
    },
    requestPermission: async (params) => {
      seen.permissions.push(params);
      return { outcome: { outcome: "selected", optionId: config.permission ?? "allow_once" } };
    },
  };
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  conn.agent = new acp.ClientSideConnection(() => client, stream);
  return conn;
}

const state = { conn: null, sessionId: null, running: new Map() };

function promptBlocks(step) {
  return step.blocks ?? [{ type: "text", text: step.text }];
}

async function answerOf(promise) {
  try {
    return { result: await promise };
  } catch (err) {
    return { error: err?.message ?? JSON.stringify(err) };
  }
}

async function play(step) {
  const c = state.conn;
  switch (step.op) {
    case "connect":
      state.conn = connect();
      return {};
    case "initialize":
      return {
        result: await c.agent.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} }),
      };
    case "new": {
      const made = await c.agent.newSession({ cwd: config.cwd, mcpServers: [] });
      state.sessionId = made.sessionId;
      return { result: made };
    }
    case "load":
      return answerOf(c.agent.loadSession({ sessionId: state.sessionId, cwd: config.cwd, mcpServers: [] }));
    case "prompt": {
      const answer = answerOf(
        withTimeout(c.agent.prompt({ sessionId: state.sessionId, prompt: promptBlocks(step) }), "prompt"),
      );
      if (step.wait === false) {
        state.running.set(step.name, answer);
        return {};
      }
      return answer;
    }
    case "await":
      return await state.running.get(step.name);
    case "cancel":
      await c.agent.cancel({ sessionId: state.sessionId });
      return {};
    case "mark":
      c.mark = c.seen.updates.length;
      return {};
    case "waitUpdate":
      return { result: await c.waitUpdate(step.match, JSON.stringify(step.match)) };
    case "waitFile":
      await withTimeout(
        new Promise((resolve) => {
          const poll = () => (existsSync(step.path) ? resolve() : setTimeout(poll, 20));
          poll();
        }),
        "file " + step.path,
      );
      return {};
    case "repeat": {
      const rounds = [];
      for (let i = 0; i < step.times; i++) {
        const results = [];
        for (const inner of step.steps) results.push({ op: inner.op, ...(await play(inner)) });
        rounds.push(results);
      }
      return { rounds };
    }
    case "close":
      c.child.stdin.end();
      return { result: await withTimeout(c.exited, "agent exit") };
    default:
      throw new Error("unknown step " + step.op);
  }
}

async function main() {
  for (const step of config.steps) {
    report.steps.push({ op: step.op, ...(await play(step)) });
  }
  finish(0);
}

main().catch((err) => {
  report.failure = "client failed: " + (err && err.stack ? err.stack : JSON.stringify(err));
  finish(1);
});
