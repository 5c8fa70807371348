import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeProgram, notFound, type ProgramState } from "../testing/fake_native";
import { flush } from "../testing/flush";
import { SettingsTab } from "./settings_tab";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

const saved = { hub_url: "https://hub.lab", folders: ["/data/a"], has_token: true, show_in_dock: false, autostart: true };

async function show(state: Partial<ProgramState> = {}, overrides = {}, pendingUpdate: string | null = null) {
  const program = installFakeProgram(overrides, { settings: { ...saved }, ...state });
  const setPendingUpdate = vi.fn();
  const view = render(<SettingsTab pendingUpdate={pendingUpdate} setPendingUpdate={setPendingUpdate} />);
  await flush();
  return { program, setPendingUpdate, view };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const hubField = () => document.getElementById("hub-url") as HTMLInputElement;
const tokenField = () => document.getElementById("token") as HTMLInputElement;
const statusLine = () => document.querySelector(".status-line")?.textContent ?? "";
const folderPaths = () => [...document.querySelectorAll(".folder-path")].map((e) => e.textContent);
const label = (id: string) => document.querySelector(`label[for="${id}"]`)?.textContent;

describe("when shown", () => {
  it("fills the fields from the settings, then asks for the connection, and shows the version", async () => {
    const { program } = await show();
    expect(hubField().value).toBe("https://hub.lab");
    expect(folderPaths()).toEqual(["/data/a"]);
    expect(label("token")).toBe("Token · saved · Read-write");
    expect((screen.getByRole("checkbox", { name: "Start at login" }) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole("checkbox", { name: "Show icon in the Dock" }) as HTMLInputElement).checked).toBe(false);
    expect(screen.getByText("Nimbrel 1.5.0")).toBeTruthy();
    const order = program.commands().filter((c) => c === "get_settings" || c === "connection_status");
    expect(order).toEqual(["get_settings", "connection_status"]);
    expect(program.actionLines()).toEqual([]);
  });

  it("keeps the start values and shows the error when the settings cannot be read; the connection is still asked", async () => {
    const { program } = await show({}, {
      get_settings: () => Promise.reject(new Error("expected value at line 1 column 1")),
      "plugin:app|version": notFound("plugin:app|version"),
    });
    expect(statusLine()).toBe("expected value at line 1 column 1");
    expect(hubField().value).toBe("");
    expect(label("hub-url")).toBe("Hub server URL · not set");
    expect(hubField().classList.contains("missing")).toBe(true);
    expect(screen.getByText("Required — Nimbrel can't upload until this is set.")).toBeTruthy();
    expect(screen.getByText("No folders yet.")).toBeTruthy();
    expect(label("token")).toBe("Token · not set · Read-write");
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    expect(screen.getAllByRole("checkbox").map((b) => (b as HTMLInputElement).checked)).toEqual([true, true]);
    expect(program.commands()).toContain("connection_status");
    expect(document.querySelector(".footer")?.firstElementChild?.textContent).toBe("Nimbrel ");
  });
});

describe("the connection line", () => {
  it.each([
    ["connected", "Connected", "green", "https://hub.lab"],
    ["unauthorized", "Token rejected", "red", "https://hub.lab"],
    ["forbidden", "Access denied", "grey", "https://hub.lab"],
    ["offline", "Can't reach hub", "blue", "https://hub.lab"],
    ["no_token", "No token", "grey", "Add your access token."],
    ["no_url", "No hub URL", "grey", "Set the hub server URL."],
    ["error", "Hub error", "red", "The hub returned an unexpected error."],
    ["brand_new", "brand_new", "grey", "x"],
  ])("state %s reads %j in %s with its detail", async (state, text, tone, detail) => {
    await show({ connection: { state, detail, access: null } });
    const line = document.querySelector(".connection")!;
    expect(line.querySelector(".connection-label")?.textContent).toBe(text);
    expect(line.querySelector(".connection-detail")?.textContent).toBe(detail);
    expect(line.classList.contains(`tone-${tone}`)).toBe(true);
  });

  it("reads Checking… until a status call succeeds", async () => {
    await show({}, { connection_status: () => Promise.reject(new Error("store locked")) });
    expect(document.querySelector(".connection-label")?.textContent).toBe("Checking…");
    expect(statusLine()).toBe("");
  });

  it.each([
    ["ro", "Token · saved · Read-only", true],
    ["rw", "Token · saved · Read-write", false],
    [null, "Token · saved", false],
  ])("access %j labels the token %j", async (access, text, hint) => {
    await show({ connection: { state: "connected", detail: "u", access } });
    expect(label("token")).toBe(text);
    expect(!!screen.queryByText("This token calculates results only — it never writes to the LIMS.")).toBe(hint);
  });
});

describe("the hub URL", () => {
  it.each([
    ["unchanged", "https://hub.lab", null],
    ["only blanks around it", "  https://hub.lab \t", null],
    ["a new address", " https://hub2.lab/ ", "https://hub2.lab/"],
    ["emptied", "   ", ""],
  ])("when left %s, saves %j", async (_, typed, sent) => {
    const { program } = await show();
    fireEvent.input(hubField(), { target: { value: typed } });
    fireEvent.blur(hubField());
    await flush();
    expect(program.argsOf("set_hub_url")).toEqual(sent === null ? [] : [{ hubUrl: sent }]);
    expect(program.commands().filter((c) => c === "connection_status")).toHaveLength(sent === null ? 1 : 2);
    expect(hubField().value).toBe(typed);
  });

  it("saves on Enter, and after a failed save does not send the same text again", async () => {
    const { program } = await show({}, { set_hub_url: () => Promise.reject(new Error("Permission denied (os error 13)")) });
    fireEvent.input(hubField(), { target: { value: "https://x.lab" } });
    fireEvent.keyDown(hubField(), { key: "Enter" });
    fireEvent.blur(hubField()); // what Enter leads to in a real page
    await flush();
    expect(statusLine()).toBe("Permission denied (os error 13)");
    fireEvent.blur(hubField());
    await flush();
    expect(program.argsOf("set_hub_url")).toEqual([{ hubUrl: "https://x.lab" }]);
  });
});

describe("the token", () => {
  it("is verified with the texts as typed, then emptied and marked saved", async () => {
    const { program } = await show({ settings: { ...saved, has_token: false, hub_url: "" } });
    expect(button("Verify & save").disabled).toBe(true);
    expect(tokenField().type).toBe("password");
    expect(tokenField().classList.contains("missing")).toBe(true);
    fireEvent.input(hubField(), { target: { value: " http://127.0.0.1:9/ " } });
    fireEvent.input(tokenField(), { target: { value: " tok " } });
    expect(button("Verify & save").disabled).toBe(false);
    fireEvent.click(button("Verify & save"));
    await flush();
    expect(program.argsOf("set_token")).toEqual([{ hubUrl: " http://127.0.0.1:9/ ", token: " tok " }]);
    expect(statusLine()).toBe("Token verified and saved.");
    expect(tokenField().value).toBe("");
    expect(label("token")).toBe("Token · saved · Read-write");
    expect(button("Clear")).toBeTruthy();
    // The URL that set_token saved counts as saved: leaving the field sends nothing.
    fireEvent.blur(hubField());
    await flush();
    expect(program.argsOf("set_hub_url")).toEqual([]);
  });

  it("keeps the typed token and shows the hub's verdict when rejected", async () => {
    await show({}, { set_token: () => Promise.reject(new Error("Invalid token — the hub rejected it. Nothing saved.")) });
    fireEvent.input(tokenField(), { target: { value: "bad" } });
    fireEvent.click(button("Verify & save"));
    await flush();
    expect(statusLine()).toBe("Invalid token — the hub rejected it. Nothing saved.");
    expect(tokenField().value).toBe("bad");
  });

  it("shows Verifying token… and keeps the operation buttons disabled until the reply, leaving fields and boxes usable", async () => {
    const reply = deferred();
    await show({}, { set_token: () => reply.promise }, "2.0.0");
    fireEvent.input(tokenField(), { target: { value: "tok" } });
    fireEvent.click(button("Verify & save"));
    await flush();
    expect(statusLine()).toBe("Verifying token…");
    const busyButtons = ["Install & restart", "Verify & save", "Clear", "Remove /data/a", "Add folder…",
      "Check for updates", "Export logs…", "Test notification", "Clear local data…"];
    expect(busyButtons.map((n) => button(n).disabled)).toEqual(busyButtons.map(() => true));
    expect([hubField().disabled, tokenField().disabled]).toEqual([false, false]);
    expect(screen.getAllByRole("checkbox").map((b) => (b as HTMLInputElement).disabled)).toEqual([false, false]);
    reply.resolve(null);
    await flush();
    expect(busyButtons.filter((n) => n !== "Verify & save").map((n) => button(n).disabled)).toEqual(busyButtons.slice(1).map(() => false));
  });

  it("is cleared without asking", async () => {
    const { program } = await show();
    fireEvent.click(button("Clear"));
    await flush();
    expect(program.commands()).toContain("clear_token");
    expect(program.commands()).not.toContain("plugin:dialog|message");
    expect(statusLine()).toBe("Token cleared.");
    expect(label("token")).toBe("Token · not set · Read-write");
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
    expect(program.commands().filter((c) => c === "connection_status")).toHaveLength(2);
  });
});

describe("folders", () => {
  it.each([
    ["a new folder", "/data/b", ["/data/a", "/data/b"], true],
    ["one already listed", "/data/a", ["/data/a"], false],
    ["nothing (cancelled)", null, ["/data/a"], false],
  ])("adding %s", async (_, picked, list, saves) => {
    const { program } = await show({}, { "plugin:dialog|open": () => picked });
    fireEvent.click(button("Add folder…"));
    await flush();
    expect(program.argsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: false }]);
    expect(folderPaths()).toEqual(list);
    expect(program.argsOf("set_folders")).toEqual(saves ? [{ folders: list }] : []);
    expect(statusLine()).toBe("");
  });

  it("shows the picker's refusal of a path it cannot pass on and saves nothing", async () => {
    const refusal = "The path /data/M\uFFFDrz is not valid UTF-8, so Nimbrel cannot use it; rename it or choose another";
    const { program } = await show({}, { "plugin:dialog|open": () => Promise.reject(new Error(refusal)) });
    fireEvent.click(button("Add folder…"));
    await flush();
    expect(folderPaths()).toEqual(["/data/a"]);
    expect(program.argsOf("set_folders")).toEqual([]);
    expect(statusLine()).toBe(refusal);
  });

  it("removes every entry of a folder and keeps the new list on screen when saving fails", async () => {
    const { program } = await show({ settings: { ...saved, folders: ["/a", "/b", "/a"] } }, {
      set_folders: () => Promise.reject(new Error("No space left on device (os error 28)")),
    });
    fireEvent.click(screen.getAllByRole("button", { name: "Remove /a" })[0]);
    await flush();
    expect(program.argsOf("set_folders")).toEqual([{ folders: ["/b"] }]);
    expect(folderPaths()).toEqual(["/b"]);
    expect(statusLine()).toBe("No space left on device (os error 28)");
  });
});

describe("check boxes", () => {
  it.each([
    ["Start at login", "set_autostart", { autostart: false }],
    ["Show icon in the Dock", "set_show_in_dock", { showInDock: true }],
  ])("%s saves the new state and keeps it when saving fails", async (name, cmd, args) => {
    const { program } = await show({}, { [cmd]: () => Promise.reject(new Error("autostart entry: Permission denied")) });
    const box = screen.getByRole("checkbox", { name }) as HTMLInputElement;
    const was = box.checked;
    fireEvent.click(box);
    await flush();
    expect(program.argsOf(cmd)).toEqual([args]);
    expect(box.checked).toBe(!was);
    expect(statusLine()).toBe("autostart entry: Permission denied");
  });
});

describe("the footer's operations", () => {
  it.each([
    ["no update", null, "You're on the latest version.", null],
    ["an update", "2.0.0", "Update 2.0.0 available.", "2.0.0"],
  ])("Check for updates with %s", async (_, reply, text, pending) => {
    const { setPendingUpdate } = await show({ update: reply }, {}, "1.9.0");
    fireEvent.click(button("Check for updates"));
    await flush();
    expect(statusLine()).toBe(text);
    expect(setPendingUpdate).toHaveBeenCalledWith(pending);
  });

  it("Check for updates shows the rejection and keeps the pending update when the command fails", async () => {
    const { setPendingUpdate } = await show({}, { check_for_update: notFound("check_for_update") });
    fireEvent.click(button("Check for updates"));
    await flush();
    expect(statusLine()).toBe("command check_for_update not found");
    expect(setPendingUpdate).not.toHaveBeenCalled();
  });

  it("Install & restart shows its text, then the failure", async () => {
    const { program } = await show({}, { install_update: () => Promise.reject(new Error("No update available.")) }, "2.0.0");
    expect(screen.getByText("Update 2.0.0 available.")).toBeTruthy();
    fireEvent.click(button("Install & restart"));
    expect(statusLine()).toBe("Downloading update… the app will restart when it's done.");
    await flush();
    expect(statusLine()).toBe("No update available.");
    expect(program.commands()).toContain("install_update");
  });

  it("Export logs… saves through the dialog and reveals the archive", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 7, 2, 9, 5, 7));
    const { program } = await show({}, { "plugin:dialog|save": () => "/home/u/logs.zip" });
    fireEvent.click(button("Export logs…"));
    await flush();
    expect(program.argsOf("plugin:dialog|save")).toEqual([
      { title: "Save logs", defaultPath: "nimbrel-logs-20260802090507.zip", filters: [{ name: "Zip archive", extensions: ["zip"] }] },
    ]);
    expect(program.argsOf("export_logs")).toEqual([{ dest: "/home/u/logs.zip" }]);
    expect(program.argsOf("plugin:opener|reveal_item_in_dir")).toEqual([{ paths: ["/home/u/logs.zip"] }]);
    expect(statusLine()).toBe("Logs saved — attach the .zip to your email.");
  });

  const unusable = "The path /tmp/\uFFFD.zip is not valid UTF-8, so Nimbrel cannot use it; rename it or choose another";
  it.each<[string, Record<string, () => unknown>, string, number]>([
    ["cancelled", {}, "Log export cancelled.", 0],
    ["with nothing to export", { "plugin:dialog|save": () => "/tmp/l.zip", export_logs: () => Promise.reject(new Error("No logs to export yet.")) }, "No logs to export yet.", 1],
    ["to a path the save dialog cannot pass on", { "plugin:dialog|save": () => Promise.reject(new Error(unusable)) }, unusable, 0],
  ])("Export logs… %s", async (_, overrides, text, exports) => {
    const { program } = await show({}, overrides);
    fireEvent.click(button("Export logs…"));
    await flush();
    expect(statusLine()).toBe(text);
    expect(program.argsOf("export_logs")).toHaveLength(exports);
    expect(program.commands()).not.toContain("plugin:opener|reveal_item_in_dir");
  });

  it.each([
    [true, [], "Sent a test notification."],
    [false, ["plugin:notification|request_permission"], "Sent a test notification."],
  ])("Test notification asks for permission (granted: %s) and sends", async (granted, extra, text) => {
    const { program } = await show({}, { "plugin:notification|is_permission_granted": () => granted });
    fireEvent.click(button("Test notification"));
    await flush();
    const notifyCalls = program.commands().filter((c) => c.startsWith("plugin:notification") || c === "test_notification");
    expect(notifyCalls).toEqual(["plugin:notification|is_permission_granted", ...extra, "test_notification"]);
    expect(statusLine()).toBe(text);
  });

  it.each([
    [false, [], ""],
    [true, ["clear_files"], "Local history cleared."],
  ])("Clear local data… answered %s", async (yes, calls, text) => {
    const { program } = await show({}, { "plugin:dialog|message": () => yes });
    fireEvent.click(button("Clear local data…"));
    await flush();
    expect(program.argsOf("plugin:dialog|message")).toEqual([
      { title: "Clear local data", message: "Remove the local file history? Monitored folders will be re-scanned.", kind: "warning", buttons: "YesNo" },
    ]);
    expect(program.commands().filter((c) => c === "clear_files")).toEqual(calls);
    expect(statusLine()).toBe(text);
  });
});
