import { act, cleanup, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { emitFromNative, installFakeNative, type Answer } from "./testing/fake_native";

let App: typeof import("./app").App;
beforeEach(async () => {
  vi.resetModules();
  ({ App } = await import("./app"));
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

const listening: Record<string, Answer> = {
  "plugin:event|listen": () => null,
  "plugin:event|unlisten": () => null,
};

it("shows the version from the shell and counts files-changed events", async () => {
  const native = installFakeNative({ ...listening, "plugin:app|version": () => "1.5.0" });
  render(<App />);
  expect(screen.getByRole("heading").textContent).toBe("Nimbrel");
  await screen.findByText("Nimbrel 1.5.0");
  await waitFor(() => expect(native.commands()).toContain("plugin:event|listen"));
  expect(screen.getByTestId("changes").textContent).toBe("0");

  act(() => {
    emitFromNative("files-changed");
    emitFromNative("files-changed", { ignored: true });
    emitFromNative("other-event");
    emitFromNative("files-changed");
  });
  expect(screen.getByTestId("changes").textContent).toBe("3");
});

it("stops listening when the page goes away", async () => {
  const native = installFakeNative({ ...listening, "plugin:app|version": () => "1.5.0" });
  const { unmount } = render(<App />);
  await waitFor(() => expect(native.commands()).toContain("plugin:event|listen"));
  unmount();
  await waitFor(() =>
    expect(native.calls).toContainEqual({ cmd: "plugin:event|unlisten", args: { event: "files-changed" } }),
  );
});

it("leaves the version empty when the version query fails and still counts events", async () => {
  const native = installFakeNative({
    ...listening,
    "plugin:app|version": () => {
      throw new Error("not allowed");
    },
  });
  render(<App />);
  await waitFor(() => expect(native.commands()).toEqual(expect.arrayContaining(["plugin:app|version", "plugin:event|listen"])));
  expect(screen.getByText(/^Nimbrel\s*$/, { selector: "p" })).toBeTruthy();
  act(() => emitFromNative("files-changed"));
  expect(screen.getByTestId("changes").textContent).toBe("1");
});
