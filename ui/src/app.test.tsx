import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./app";
import { fileRow, installFakeProgram, notFound, type ProgramState } from "./testing/fake_native";
import { flush } from "./testing/flush";

afterEach(() => {
  cleanup();
  delete window.webkit;
});

async function start(state: Partial<ProgramState> = {}, overrides = {}) {
  const program = installFakeProgram(overrides, state);
  render(<App />);
  await flush();
  return program;
}

const tab = (name: string) => screen.getByRole("button", { name });

describe("tabs", () => {
  it("starts on Status, switches with an action line each press, and builds the tab afresh", async () => {
    const program = await start({ rows: [fileRow({ sample_name: "A" })] });
    expect(tab("Status").getAttribute("aria-current")).toBe("page");
    expect(screen.getByText("A")).toBeTruthy();

    fireEvent.click(tab("Status"));
    fireEvent.click(tab("Settings"));
    await flush();
    expect(tab("Settings").getAttribute("aria-current")).toBe("page");
    expect(document.getElementById("hub-url")).toBeTruthy();
    expect(program.commands()).toContain("plugin:event|unlisten");

    fireEvent.click(tab("Status"));
    await flush();
    expect(program.actionLines()).toEqual(["tab: status", "tab: settings", "tab: status"]);
    expect(program.commands().filter((c) => c === "get_files")).toHaveLength(2);
    expect(program.commands().filter((c) => c === "connection_status")).toHaveLength(3);
  });

  it("opens Settings from the banner", async () => {
    const program = await start({ connection: { state: "no_token", detail: "Add your access token.", access: null } });
    fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
    await flush();
    expect(document.getElementById("token")).toBeTruthy();
    expect(program.actionLines()).toEqual(["banner: open settings"]);
  });
});

describe("page start", () => {
  it("asks for permission and, with an update offered, notifies and keeps the version for Settings", async () => {
    const program = await start({ update: "1.6.0" }, { "plugin:notification|is_permission_granted": () => false });
    expect(program.argsOf("plugin:notification|notify")).toEqual([
      { title: "Nimbrel", body: "Update 1.6.0 available — open Settings to install." },
    ]);
    expect(program.commands().filter((c) => c === "plugin:notification|request_permission")).toHaveLength(2);
    fireEvent.click(tab("Settings"));
    await flush();
    expect(screen.getByText("Update 1.6.0 available.")).toBeTruthy();
    fireEvent.click(tab("Status"));
    fireEvent.click(tab("Settings"));
    await flush();
    expect(screen.getByText("Update 1.6.0 available.")).toBeTruthy();
  });

  it.each([
    ["a null reply", {}],
    ["a failed check", { check_for_update: notFound("check_for_update") }],
  ])("with %s shows nothing and logs nothing", async (_, overrides) => {
    const program = await start({}, overrides);
    expect(program.commands()).toContain("check_for_update");
    expect(program.commands()).not.toContain("plugin:notification|notify");
    expect(program.argsOf("log_message")).toEqual([]);
    fireEvent.click(tab("Settings"));
    await flush();
    expect(document.querySelector(".notice")).toBeNull();
  });

  it("logs errors that escape the script and unhandled rejections, until the page goes away", async () => {
    const program = await start();
    window.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "nimbrel://localhost/assets/index.js", lineno: 12 }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.assign(rejection, { reason: new Error("lost reply") });
    window.dispatchEvent(rejection);
    Object.assign(rejection, { reason: "plain text" });
    window.dispatchEvent(rejection);
    await flush();
    expect(program.argsOf("log_message")).toEqual([
      { level: "error", message: "boom (nimbrel://localhost/assets/index.js:12)" },
      { level: "error", message: "unhandled rejection: lost reply" },
      { level: "error", message: "unhandled rejection: plain text" },
    ]);
    cleanup();
    window.dispatchEvent(new ErrorEvent("error", { message: "late" }));
    expect(program.argsOf("log_message")).toHaveLength(3);
  });
});
