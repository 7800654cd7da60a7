// An ACP agent on the SDK's AgentSideConnection over this process's stdin and
// stdout, for the tests of the client side. What a prompt does is chosen by
// the first argument, or by a prompt whose whole text is one of these names:
//   updates     one update of every kind, then end_turn
//   permission  asks for a permission offering allow_once ("allow") and
//               reject_once ("reject"), says what it got in a message chunk
//   wait        says "Waiting." and waits for session/cancel: "cancelled"
//   die         writes "sdk_agent: dying mid-prompt" to stderr and exits 3
//   cumulative  message chunks that each repeat the text so far
//   script      sends the updates listed under "script" in the setup
//   late_permission  ends the turn, then asks for the permission above
//   echo        says the prompt's text back in one message chunk
// Every request it receives goes to stderr as one JSON object per line, and
// to the file named "log" in the setup when there is one. The setup is an
// optional JSON object as the second argument: "agentInfo" (null: none),
// "sessionCapabilities", "configOptions", "modes", "models" (what
// session/new and session/resume answer), "failResume", "ignoreClose" (never
// answers session/close), "ignoreStdin" (outlives its closed stdin, and logs
// "stdin_end" with its pid when that stdin reaches its end),
// "askOnNewSession" (asks for the permission above before session/new answers),
// "failNewSession" (session/new fails), "sessionId" (the id every session/new
// answers, in place of a numbered one), "availableCommands" (advertised in an
// available_commands_update before session/new or session/resume answers, so
// the client knows them once it holds the session; with "advertiseAfterMs",
// that long after the answer instead, as agents that advertise late do).
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { AgentSideConnection, PROTOCOL_VERSION, ndJsonStream } from "@agentclientprotocol/sdk";

const scenarios = [
  "updates",
  "permission",
  "wait",
  "die",
  "cumulative",
  "script",
  "late_permission",
  "echo",
];
const defaultScenario = process.argv[2] || "updates";
const setup = process.argv[3] ? JSON.parse(process.argv[3]) : {};

function report(event, data) {
  const line = JSON.stringify({ event, ...data }) + "\n";
  process.stderr.write(line);
  if (setup.log) appendFileSync(setup.log, line);
}

if (setup.ignoreStdin) {
  setInterval(() => {}, 1000);
  process.stdin.on("end", () => report("stdin_end", { pid: process.pid }));
}

function sessionState() {
  const state = {};
  if (setup.configOptions) state.configOptions = setup.configOptions;
  if (setup.modes) state.modes = setup.modes;
  if (setup.models) state.models = setup.models;
  return state;
}

class TestAgent {
  constructor(conn) {
    this.conn = conn;
    this.sessions = 0;
    this.cancels = new Map();
  }
  async initialize(params) {
    report("initialize", { params, pid: process.pid });
    const reply = {
      protocolVersion: PROTOCOL_VERSION,
      agentCapabilities: { loadSession: false },
    };
    if (setup.sessionCapabilities) {
      reply.agentCapabilities.sessionCapabilities = setup.sessionCapabilities;
    }
    const info = "agentInfo" in setup ? setup.agentInfo : { name: "sdk-agent", version: "1.0.0" };
    if (info) reply.agentInfo = info;
    return reply;
  }
  async newSession(params) {
    report("new_session", { params });
    this.sessions += 1;
    const sessionId = "sessionId" in setup ? setup.sessionId : "sdk-session-" + this.sessions;
    if (setup.askOnNewSession) await this.askPermission(sessionId);
    if (setup.failNewSession) throw new Error("no sessions today");
    await this.advertiseCommands(sessionId);
    return { sessionId, ...sessionState() };
  }
  async resumeSession(params) {
    report("resume_session", { params });
    if (setup.failResume) throw new Error("no such session");
    await this.advertiseCommands(params.sessionId);
    return sessionState();
  }
  async advertiseCommands(sessionId) {
    if (!setup.availableCommands) return;
    const advertise = () =>
      this.conn.sessionUpdate({
        sessionId,
        update: {
          sessionUpdate: "available_commands_update",
          availableCommands: setup.availableCommands,
        },
      });
    if ("advertiseAfterMs" in setup) {
      setTimeout(advertise, setup.advertiseAfterMs);
      return;
    }
    await advertise();
  }
  async closeSession(params) {
    report("close_session", { params });
    if (setup.ignoreClose) return new Promise(() => {});
    return {};
  }
  async setSessionConfigOption(params) {
    report("set_config_option", { params });
    const options = (setup.configOptions || []).map((o) =>
      o.id === params.configId ? { ...o, currentValue: params.value } : o,
    );
    setup.configOptions = options;
    return { configOptions: options };
  }
  async unstable_setSessionModel(params) {
    report("set_model", { params });
    return {};
  }
  async setSessionMode(params) {
    report("set_mode", { params });
    return {};
  }
  async authenticate() {
    return {};
  }
  async cancel(params) {
    report("cancel", { params });
    const wake = this.cancels.get(params.sessionId);
    if (wake) wake();
  }
  async askPermission(sessionId) {
    const answer = await this.conn.requestPermission({
      sessionId,
      toolCall: { toolCallId: "call-2", title: "Write notes.txt", kind: "edit", status: "pending" },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    report("permission_outcome", { outcome: answer.outcome });
    return answer.outcome;
  }
  async prompt(params) {
    report("prompt", { params });
    const sessionId = params.sessionId;
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    const scenario = scenarios.includes(text) ? text : defaultScenario;
    const send = (update) => this.conn.sessionUpdate({ sessionId, update });
    const say = (words) =>
      send({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: words } });
    switch (scenario) {
      case "updates":
        await send({ sessionUpdate: "user_message_chunk", content: { type: "text", text: text } });
        await send({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "hmm" } });
        await say("hello");
        await send({
          sessionUpdate: "tool_call",
          toolCallId: "call-1",
          title: "Read notes.txt",
          kind: "read",
          status: "pending",
          rawInput: { path: "notes.txt" },
        });
        await send({
          sessionUpdate: "tool_call_update",
          toolCallId: "call-1",
          status: "completed",
          content: [{ type: "content", content: { type: "text", text: "notes" } }],
          rawOutput: { text: "notes" },
        });
        await send({
          sessionUpdate: "plan",
          entries: [{ content: "read the notes", priority: "high", status: "completed" }],
        });
        await send({ sessionUpdate: "current_mode_update", currentModeId: "code" });
        await send({ sessionUpdate: "session_info_update", title: "Notes" });
        await send({
          sessionUpdate: "config_option_update",
          configOptions: [
            {
              type: "select",
              id: "model",
              name: "Model",
              currentValue: "small",
              options: [{ value: "small", name: "Small" }],
            },
          ],
        });
        await send({
          sessionUpdate: "available_commands_update",
          availableCommands: [{ name: "review", description: "Review the change", input: null }],
        });
        return { stopReason: "end_turn" };
      case "late_permission":
        setTimeout(() => this.askPermission(sessionId), 50);
        return { stopReason: "end_turn" };
      case "permission": {
        const outcome = await this.askPermission(sessionId);
        await say("permission: " + outcome.outcome + " " + (outcome.optionId || ""));
        return { stopReason: "end_turn" };
      }
      case "wait": {
        const cancelled = new Promise((resolve) => this.cancels.set(sessionId, resolve));
        await say("Waiting.");
        await cancelled;
        this.cancels.delete(sessionId);
        report("prompt_end", { stopReason: "cancelled" });
        return { stopReason: "cancelled" };
      }
      case "die":
        await say("about to die");
        process.stderr.write("sdk_agent: dying mid-prompt\n", () => process.exit(3));
        return new Promise(() => {});
      case "cumulative":
        await say("hel");
        await say("hello");
        await say("hello world");
        return { stopReason: "end_turn" };
      case "script":
        for (const update of setup.script || []) await send(update);
        return { stopReason: "end_turn" };
      case "echo":
        await say(text);
        return { stopReason: "end_turn" };
    }
    return { stopReason: "end_turn" };
  }
}

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new AgentSideConnection((conn) => new TestAgent(conn), stream);
