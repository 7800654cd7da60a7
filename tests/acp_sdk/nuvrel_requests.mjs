// Sends `nuvrel acp` requests an editor can get wrong, through the ACP SDK's
// own client (the 0.x line), and reports how each was answered. The one
// argument is a JSON object:
//   binary, args, env, cwd   how to start the agent
//   steps                    what to send, in order, each an object with "do":
//     "empty method"           a request whose method is ""
//     "new session"            session/new with "cwd" (the step's, verbatim)
//     "prompt"                 session/prompt of "text" on the session of the
//                              latest new session that succeeded; with
//                              "bytes", a text of that many bytes instead
//     "list"                   session/list
//   idFile                   where the id of each new session is written as
//                            it is made (optional)
// Prints one JSON summary on stdout: for each step its answer, as
// {"result": ...} or {"error": {"code", "message"}}, or {"timeout": true}
// when none came within 240 s (a busy machine answers a 32 MiB request
// slowly; the bound is only there to end a hang).
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const config = JSON.parse(process.argv[2]);
const summary = { answers: [], failure: null };

const child = spawn(config.binary, config.args, {
  cwd: config.cwd,
  env: config.env,
  stdio: ["pipe", "pipe", "inherit"],
});
function finish(code) {
  child.kill("SIGKILL");
  process.stdout.write(JSON.stringify(summary) + "\n", () => process.exit(code));
}

function withTimeout(promise, ms = 240000) {
  let timer;
  return Promise.race([
    promise.then(
      (result) => ({ result: result ?? null }),
      (err) => ({ error: { code: err?.code ?? null, message: err?.message ?? String(err) } }),
    ),
    new Promise((resolve) => {
      timer = setTimeout(() => resolve({ timeout: true }), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  const acp = await import("@agentclientprotocol/sdk");
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const client = {
    sessionUpdate: async () => {},
    requestPermission: async () => ({ outcome: { outcome: "cancelled" } }),
  };
  const conn = new acp.ClientSideConnection(() => client, stream);
  const init = await withTimeout(
    conn.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} }),
  );
  if (!init.result) {
    summary.failure = "initialize: " + JSON.stringify(init);
    return finish(1);
  }
  let sessionId = "";
  for (const step of config.steps) {
    let answer;
    switch (step.do) {
      case "empty method":
        answer = await withTimeout(conn.extMethod("", {}));
        break;
      case "new session":
        answer = await withTimeout(conn.newSession({ cwd: step.cwd, mcpServers: [] }));
        if (answer.result?.sessionId) {
          sessionId = answer.result.sessionId;
          if (config.idFile) writeFileSync(config.idFile, sessionId);
        }
        break;
      case "prompt": {
        const text = step.bytes ? "x".repeat(step.bytes) : step.text;
        answer = await withTimeout(conn.prompt({ sessionId, prompt: [{ type: "text", text }] }));
        break;
      }
      case "list":
        answer = await withTimeout(conn.listSessions({}));
        break;
      default:
        summary.failure = "unknown step " + JSON.stringify(step);
        return finish(1);
    }
    summary.answers.push(answer);
  }
  finish(0);
}

main().catch((err) => {
  summary.failure = "client failed: " + (err && err.stack ? err.stack : JSON.stringify(err));
  finish(1);
});
