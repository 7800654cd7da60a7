// An ACP agent that says far too much, in plain node (no SDK: it must write
// as fast as its pipe takes). It answers initialize and session/new, and
// answers a prompt with a flood chosen by its arguments before it ends the
// turn:
//   text MB KIB                 MB of text in message chunks of KIB KiB
//   tool_calls COUNT KIB FILE   COUNT updates of 8 tool calls, each with a
//                               raw input of KIB KiB, then one message chunk
// With FILE it writes, at initialize, its parent's pid and peak memory
// (VmHWM, KiB) there as a JSON object {"pid", "start"}.
import { readFileSync, writeFileSync } from "node:fs";

const [mode, first, kib, file] = process.argv.slice(2);
const SESSION = "flood-1";

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
// Waits for the pipe when it is full, so a slow reader is not buffered here.
async function update(body) {
  const line = JSON.stringify({
    jsonrpc: "2.0",
    method: "session/update",
    params: { sessionId: SESSION, update: body },
  });
  if (!process.stdout.write(line + "\n")) {
    await new Promise((resolve) => process.stdout.once("drain", resolve));
  }
}

function parentPeak() {
  const status = readFileSync(`/proc/${process.ppid}/status`, "utf8");
  return Number(status.match(/VmHWM:\s+(\d+)/)[1]);
}

async function flood() {
  if (mode === "text") {
    // Numbered: a chunk equal to the message so far would read as a resend.
    const words = "word ".repeat((Number(kib) * 1024) / 5 - 4) + "\n";
    const count = Math.ceil((Number(first) * 1024 * 1024) / words.length);
    for (let i = 0; i < count; i++) {
      const text = String(i).padStart(8, "0") + " " + words;
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
    }
    return;
  }
  const input = "z".repeat(Number(kib) * 1024);
  for (let i = 0; i < Number(first); i++) {
    await update({
      sessionUpdate: i < 8 ? "tool_call" : "tool_call_update",
      toolCallId: "call-" + (i % 8),
      title: "step " + i,
      kind: "execute",
      status: "in_progress",
      rawInput: { command: input, step: i },
    });
  }
  await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "flooded" } });
}

async function handle(message) {
  if (message.method === "initialize") {
    if (file) writeFileSync(file, JSON.stringify({ pid: process.ppid, start: parentPeak() }));
    send({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: 1, agentCapabilities: {} } });
  } else if (message.method === "session/new") {
    send({ jsonrpc: "2.0", id: message.id, result: { sessionId: SESSION } });
  } else if (message.method === "session/prompt") {
    await flood();
    send({ jsonrpc: "2.0", id: message.id, result: { stopReason: "end_turn" } });
  } else if (message.id !== undefined && message.method) {
    send({ jsonrpc: "2.0", id: message.id, result: null });
  }
}

let pending = "";
process.stdin.on("data", (data) => {
  pending += data;
  let nl;
  while ((nl = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
