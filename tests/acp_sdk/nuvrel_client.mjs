// Drives `nuvrel acp` as an editor would, through the ACP SDK's own client,
// which checks every session update and permission request it receives
// against the protocol's schema. The one argument is a JSON object:
//   binary, args, env, cwd   how to start the agent
//   line                     "0" (the 0.x SDK) or "2" (the 2.x SDK, as acp-sdk-2)
//   answer                   the fake model's reply to "say hello"
//   file                     the file the escalated command would create
//   reject                   the option id to answer the permission request with
//   fastCall, fastOutput     the id of the call "run the fast command" makes,
//                            and what its command prints before it fails
// Prints one JSON summary on stdout; exits 1 at the first failed check.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const config = JSON.parse(process.argv[2]);
const summary = { line: config.line, steps: [], schemaErrors: [], failure: null };

// The SDK reports what fails its schema checks on the console and drops it.
const consoleError = console.error;
console.error = (...args) => {
  summary.schemaErrors.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" "));
  consoleError(...args);
};

const children = [];
function finish(code) {
  for (const child of children) child.kill("SIGKILL");
  process.stdout.write(JSON.stringify(summary) + "\n", () => process.exit(code));
}
function fail(message) {
  summary.failure = message;
  finish(1);
  throw new Error("stopped");
}
function check(ok, message) {
  if (!ok) fail(message);
}
function step(name) {
  check(summary.schemaErrors.length === 0, "schema errors before " + name);
  summary.steps.push(name);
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

// Keys the schema dropped while reading a record (a value it does not know
// becomes absent): where the SDK lines read our records differently.
summary.dropped = [];
function noteDropped(what, raw, parsed, path = "") {
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return;
  for (const [key, value] of Object.entries(raw)) {
    const here = path + "/" + key;
    if (parsed === null || typeof parsed !== "object" || !(key in parsed)) {
      const note = what + " " + here.replace(/\/\d+/g, "/*");
      if (!summary.dropped.includes(note)) summary.dropped.push(note);
    } else if (key !== "_meta" && key !== "rawInput" && key !== "rawOutput") {
      noteDropped(what, value, parsed[key], here);
    }
  }
}

// What the client saw, and how it answers permission requests.
function newRecorder(option) {
  const rec = { updates: [], permissions: [], waiters: [] };
  rec.sessionUpdate = (params) => {
    rec.updates.push(params);
    for (const w of rec.waiters.splice(0)) {
      if (w.match(params)) w.resolve(params);
      else rec.waiters.push(w);
    }
  };
  rec.requestPermission = (params) => {
    rec.permissions.push(params);
    return { outcome: { outcome: "selected", optionId: option } };
  };
  rec.waitFor = (match, what) => {
    const found = rec.updates.find(match);
    if (found) return Promise.resolve(found);
    return withTimeout(new Promise((resolve) => rec.waiters.push({ match, resolve })), what);
  };
  return rec;
}

// Each answer of the agent read with the SDK line's own schema: a failure is
// a schema error, a key it drops is noted.
function answerChecker(zod) {
  return (schemaName, call) => async (params) => {
    const answer = await call(params);
    const schema = zod[schemaName];
    if (!schema) return answer;
    const parsed = schema.safeParse(answer ?? {});
    if (!parsed.success) {
      summary.schemaErrors.push(schemaName + ": " + parsed.error.message + " " + JSON.stringify(answer));
    } else {
      noteDropped(schemaName, answer ?? {}, parsed.data);
    }
    return answer;
  };
}

// One `nuvrel acp` process and the SDK's client over its pipes, as the same
// operations whichever SDK line drives it.
async function connect(rec) {
  const child = spawn(config.binary, config.args, {
    cwd: config.cwd,
    env: config.env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const close = async () => {
    child.stdin.end();
    return withTimeout(exited, "agent exit");
  };
  if (config.line === "0") {
    const acp = await import("@agentclientprotocol/sdk");
    const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
    const client = {
      sessionUpdate: async (p) => rec.sessionUpdate(p),
      requestPermission: async (p) => rec.requestPermission(p),
    };
    const conn = new acp.ClientSideConnection(() => client, stream);
    // The client checks what it receives but not the answers.
    const answer = answerChecker(
      await import(new URL("./node_modules/@agentclientprotocol/sdk/dist/schema/zod.gen.js", import.meta.url)),
    );
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      initialize: answer("zInitializeResponse", (p) => conn.initialize(p)),
      newSession: answer("zNewSessionResponse", (p) => conn.newSession(p)),
      prompt: answer("zPromptResponse", (p) => conn.prompt(p)),
      cancel: (p) => conn.cancel(p),
      setSessionMode: answer("zSetSessionModeResponse", (p) => conn.setSessionMode(p)),
      setSessionConfigOption: answer("zSetSessionConfigOptionResponse", (p) =>
        conn.setSessionConfigOption(p),
      ),
      setSessionModel: answer("zSetSessionModelResponse", (p) => conn.unstable_setSessionModel(p)),
      listSessions: answer("zListSessionsResponse", (p) => conn.listSessions(p)),
      loadSession: answer("zLoadSessionResponse", (p) => conn.loadSession(p)),
      closeSession: answer("zCloseSessionResponse", (p) => conn.closeSession(p)),
      close,
    };
  }
  // The 2.x line replaced the connection classes with apps, and its client
  // passes updates on without checking them: they are checked here against
  // its own schema, whose module its package does not export.
  const acp = await import("acp-sdk-2");
  const zod = await import(
    new URL("./node_modules/acp-sdk-2/dist/v1/schema/zod.gen.js", import.meta.url)
  );
  const checked = (schema, what, handler) => (params) => {
    const parsed = schema.safeParse(params);
    if (!parsed.success) {
      summary.schemaErrors.push(what + ": " + parsed.error.message + " " + JSON.stringify(params));
    } else {
      noteDropped(what + " " + (params?.update?.sessionUpdate ?? ""), params, parsed.data);
    }
    return handler(params);
  };
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const conn = acp
    .client()
    .onRequest(acp.methods.client.session.requestPermission, ({ params }) =>
      checked(zod.zRequestPermissionRequest, "request_permission", rec.requestPermission)(params),
    )
    .onNotification(acp.methods.client.session.update, ({ params }) =>
      checked(zod.zSessionNotification, "session/update", rec.sessionUpdate)(params),
    )
    .connect(stream);
  const m = acp.methods.agent;
  const answer = answerChecker(zod);
  const request = (method) => (p) => conn.agent.request(method, p);
  return {
    protocolVersion: acp.PROTOCOL_VERSION,
    initialize: answer("zInitializeResponse", request(m.initialize)),
    newSession: answer("zNewSessionResponse", request(m.session.new)),
    prompt: answer("zPromptResponse", request(m.session.prompt)),
    cancel: (p) => conn.agent.notify(m.session.cancel, p),
    setSessionMode: answer("zSetSessionModeResponse", request(m.session.setMode)),
    setSessionConfigOption: null,
    setSessionModel: null,
    listSessions: answer("zListSessionsResponse", request(m.session.list)),
    loadSession: answer("zLoadSessionResponse", request(m.session.load)),
    closeSession: answer("zCloseSessionResponse", request(m.session.close)),
    close: async () => {
      const code = await close();
      conn.close();
      return code;
    },
  };
}

function agentText(updates, sessionId) {
  return updates
    .filter((u) => u.sessionId === sessionId && u.update.sessionUpdate === "agent_message_chunk")
    .map((u) => u.update.content.text)
    .join("");
}
function text(t) {
  return [{ type: "text", text: t }];
}

async function main() {
  const rec = newRecorder(config.reject);
  const agent = await connect(rec);

  // 1. initialize, without fs or terminal capabilities
  const init = await agent.initialize({
    protocolVersion: agent.protocolVersion,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  check(init.protocolVersion === 1, "protocol version " + init.protocolVersion);
  check(init.agentCapabilities?.loadSession === true, "loadSession " + JSON.stringify(init));
  step("initialize");

  // 2. a new session with its modes, options and models
  const made = await agent.newSession({ cwd: config.cwd, mcpServers: [] });
  const sessionId = made.sessionId;
  check(typeof sessionId === "string" && sessionId !== "", "session id " + JSON.stringify(made));
  check((made.modes?.availableModes ?? []).some((m) => m.id === "manual"), "modes " + JSON.stringify(made));
  // The stable 2.x schema drops the unstable configOptions and models.
  if (config.line === "0") {
    check(Array.isArray(made.configOptions) && made.configOptions.length > 0, "config options");
    check(typeof made.models?.currentModelId === "string", "models " + JSON.stringify(made.models));
  }
  summary.newSessionKeys = Object.keys(made).sort();
  step("new session");

  // 3. the commands the agent runs
  const commands = await rec.waitFor(
    (u) => u.sessionId === sessionId && u.update.sessionUpdate === "available_commands_update",
    "commands update",
  );
  const names = commands.update.availableCommands.map((c) => c.name);
  check(JSON.stringify(names) === JSON.stringify(["approval", "model", "compact"]), "commands " + JSON.stringify(names));
  step("commands update");

  // 4. a streamed prompt
  const said = await agent.prompt({ sessionId, prompt: text("say hello") });
  check(said.stopReason === "end_turn", "stop reason " + said.stopReason);
  check(agentText(rec.updates, sessionId) === config.answer, "answer " + agentText(rec.updates, sessionId));
  step("prompt");

  // 5. a command that fails at once: its output and exit reach the client
  // before the call's final status, and before the prompt's answer
  const ran = await agent.prompt({ sessionId, prompt: text("run the fast command") });
  check(ran.stopReason === "end_turn", "stop reason " + ran.stopReason);
  const call = rec.updates
    .filter((u) => u.sessionId === sessionId && u.update.toolCallId === config.fastCall)
    .map((u) => u.update);
  const last = call.findLastIndex((u) => u.status === "completed" || u.status === "failed");
  const output = call.findIndex((u) => (u._meta?.terminal_output?.data ?? "").includes(config.fastOutput));
  const exit = call.findIndex((u) => u._meta?.terminal_exit !== undefined);
  const order = JSON.stringify(call.map((u) => [u.status ?? null, Object.keys(u._meta ?? {})]));
  check(last >= 0 && call[last].status === "failed", "the call's final status " + order);
  check(output >= 0 && output < last, "the output before the final status " + order);
  check(exit >= 0 && exit < last, "the exit before the final status " + order);
  step("fast command");

  // 6. a sub-agent of the agent's own: its session is the agent's business
  const spawned = await agent.prompt({ sessionId, prompt: text("ask a child") });
  check(spawned.stopReason === "end_turn", "stop reason " + spawned.stopReason);
  step("spawn");

  // 7. manual mode, then an escalated command the client refuses
  await agent.setSessionMode({ sessionId, modeId: "manual" });
  const made_file = await agent.prompt({ sessionId, prompt: text("make the file") });
  check(made_file.stopReason === "end_turn", "stop reason " + made_file.stopReason);
  check(rec.permissions.length === 1, "permission requests " + rec.permissions.length);
  const options = rec.permissions[0].options.map((o) => [o.optionId, o.name, o.kind]);
  check(
    JSON.stringify(options) ===
      JSON.stringify([
        ["allow_once", "Allow once", "allow_once"],
        ["reject_once", "Reject once", "reject_once"],
      ]),
    "options " + JSON.stringify(options),
  );
  check(!existsSync(config.file), "the refused command ran");
  step("permission");

  // 8. options and the model, where the SDK line has them
  if (agent.setSessionConfigOption) {
    const modelId = made.models.currentModelId;
    const set = await agent.setSessionConfigOption({ sessionId, configId: "model", value: modelId });
    const byId = Object.fromEntries(set.configOptions.map((o) => [o.id, o]));
    check(byId.model?.currentValue === modelId, "model option " + JSON.stringify(byId.model));
    check(byId.mode?.currentValue === "manual", "the mode option follows the mode " + JSON.stringify(byId.mode));
    await agent.setSessionModel({ sessionId, modelId });
    step("config and model");
  }

  // 9. list (only the session the client started), load in a fresh
  // connection, cancel, close
  const listed = await agent.listSessions({ cwd: config.cwd });
  check(
    listed.sessions.length === 1 && listed.sessions[0].sessionId === sessionId,
    "list " + JSON.stringify(listed),
  );
  step("list");
  check((await agent.close()) === 0, "the agent's exit status");

  const rec2 = newRecorder(config.reject);
  const again = await connect(rec2);
  await again.initialize({ protocolVersion: again.protocolVersion, clientCapabilities: {} });
  await again.loadSession({ sessionId, cwd: config.cwd, mcpServers: [] });
  const users = rec2.updates
    .filter((u) => u.update.sessionUpdate === "user_message_chunk")
    .map((u) => u.update.content.text);
  check(users[0] === "say hello", "replayed user messages " + JSON.stringify(users));
  check(agentText(rec2.updates, sessionId).startsWith(config.answer), "replayed answer");
  check(rec2.permissions.length === 0, "a replay asks nothing");
  step("load");

  const slow = again.prompt({ sessionId, prompt: text("slow please") });
  await rec2.waitFor(
    (u) => u.update.sessionUpdate === "user_message_chunk" && u.update.content.text === "slow please",
    "the slow prompt's user message",
  );
  await again.cancel({ sessionId });
  const stopped = await withTimeout(slow, "cancelled prompt");
  check(stopped.stopReason === "cancelled", "stop reason " + stopped.stopReason);
  step("cancel");
  await again.closeSession({ sessionId });
  step("close");
  check((await again.close()) === 0, "the agent's exit status");
  step("done");
  finish(0);
}

main().catch((err) => {
  if (err && err.message === "stopped") return;
  summary.failure = "client failed: " + (err && err.stack ? err.stack : JSON.stringify(err));
  finish(1);
});
