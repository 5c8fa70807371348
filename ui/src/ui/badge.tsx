import type { ComponentChildren } from "preact";
import { badgeTone } from "../model";

export type Tone = "blue" | "green" | "red" | "grey";

// A small pill for a status or a QC verdict.
export function Badge({ tone, text }: { tone: Tone; text: string }) {
  return <span class={`badge badge-${tone}`}>{text}</span>;
}

export function StatusBadge({ status, text }: { status: string; text: string }) {
  return <Badge tone={badgeTone(status)} text={text} />;
}

// A box with the blue background and its action at the right; in its error
// form the text is red on the red background.
export function Notice({ error = false, text, children }: { error?: boolean; text: string; children?: ComponentChildren }) {
  return (
    <div class={error ? "notice notice-error" : "notice"}>
      <span class="notice-text">{text}</span>
      {children}
    </div>
  );
}
