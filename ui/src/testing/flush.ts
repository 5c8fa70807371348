import { act } from "@testing-library/preact";
import { vi } from "vitest";

// Lets pending native replies settle and the page re-render. Works with
// fake timers, since it waits on promises only.
export async function flush(rounds = 8): Promise<void> {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// Moves fake timers on, letting the page re-render after what fired.
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
