// The ACP SDK's client over this process's stdin and stdout, speaking to the
// agent server under test. It initialises with terminals, creates a session,
// runs one prompt that streams updates, asks for a permission and creates a
// terminal, then cancels a second, waiting prompt. Everything it sees goes to
// stderr as one JSON object per line; a failed check exits with status 1.
import { Readable, Writable } from "node:stream";
import { ClientSideConnection, PROTOCOL_VERSION, ndJsonStream } from "@agentclientprotocol/sdk";

const failures = [];
function report(event, data) {
  process.stderr.write(JSON.stringify({ event, ...data }) + "\n");
}
function check(ok, message) {
  if (!ok) {
    failures.push(message);
    report("check_failed", { message });
  }
}
function finish() {
  report("done", { failures: failures.length });
  process.exit(failures.length === 0 ? 0 : 1);
}

const updates = [];
const waiters = [];
function waitForUpdate(match) {
  const found = updates.find(match);
  if (found) return Promise.resolve(found);
  return new Promise((resolve) => waiters.push({ match, resolve }));
}

class TestClient {
  async sessionUpdate(params) {
    report("session_update", { params });
    updates.push(params);
    for (const w of waiters.splice(0)) {
      if (w.match(params)) w.resolve(params);
      else waiters.push(w);
    }
  }
  async requestPermission(params) {
    report("request_permission", { params });
    const allow = params.options.find((o) => o.kind === "allow_once");
    check(allow !== undefined, "no allow_once option offered");
    return { outcome: { outcome: "selected", optionId: allow.optionId } };
  }
  async createTerminal(params) {
    report("create_terminal", { params });
    return { terminalId: "term-1" };
  }
  async terminalOutput() {
    return { output: "", truncated: false };
  }
  async waitForTerminalExit() {
    return { exitCode: 0 };
  }
  async killTerminal() {
    return {};
  }
  async releaseTerminal() {
    return {};
  }
}

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const conn = new ClientSideConnection(() => new TestClient(), stream);

try {
  const init = await conn.initialize({
    protocolVersion: PROTOCOL_VERSION,
    clientCapabilities: { terminal: true, fs: { readTextFile: false, writeTextFile: false } },
    clientInfo: { name: "sdk-client", version: "1.0.0" },
  });
  report("initialized", { result: init });
  check(init.protocolVersion === PROTOCOL_VERSION, "protocol version " + init.protocolVersion);

  const session = await conn.newSession({ cwd: process.cwd(), mcpServers: [] });
  report("session_created", { result: session });
  const sessionId = session.sessionId;
  const commands = await waitForUpdate(
    (u) => u.update.sessionUpdate === "available_commands_update",
  );
  check(commands.sessionId === sessionId, "commands update for " + commands.sessionId);
  const listed = commands.update.availableCommands;
  check(listed.length > 0 && listed.every((c) => c.name && c.description),
        "commands without names or descriptions: " + JSON.stringify(listed));

  const before = updates.length;
  const first = await conn.prompt({ sessionId, prompt: [{ type: "text", text: "first" }] });
  // Every update of the prompt arrived before its reply.
  const kinds = updates.slice(before).map((u) => u.update.sessionUpdate);
  report("prompt_done", { result: first, kinds });
  check(first.stopReason === "end_turn", "first stop reason " + first.stopReason);
  check(JSON.stringify(kinds) ===
            JSON.stringify(["agent_message_chunk", "tool_call", "tool_call_update", "plan"]),
        "updates before the first reply: " + JSON.stringify(kinds));

  const second = conn.prompt({ sessionId, prompt: [{ type: "text", text: "second" }] });
  await waitForUpdate(
    (u) => u.update.sessionUpdate === "agent_message_chunk" && u.update.content.text === "Waiting.",
  );
  await conn.cancel({ sessionId });
  const cancelled = await second;
  report("prompt_done", { result: cancelled });
  check(cancelled.stopReason === "cancelled", "second stop reason " + cancelled.stopReason);
} catch (err) {
  check(false, "client failed: " + (err && err.stack ? err.stack : JSON.stringify(err)));
}
finish();
