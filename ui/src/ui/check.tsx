import { useEffect, useRef } from "preact/hooks";
import type { ComponentChildren } from "preact";

interface CheckProps {
  checked: boolean;
  // Half-ticked: some but not all of what the box stands for.
  mixed?: boolean;
  onToggle: (checked: boolean) => void;
  // Shown beside the box; `label` alone names a box that shows no text.
  children?: ComponentChildren;
  label?: string;
  class?: string;
}

// A native check box with an optional text beside it. The half-ticked state
// exists only as a DOM property, so it is set after each render.
export function Check({ checked, mixed = false, onToggle, children, label, class: cls }: CheckProps) {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = mixed;
  });
  const input = (
    <input
      ref={box}
      type="checkbox"
      checked={checked}
      aria-label={label}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => onToggle(e.currentTarget.checked)}
    />
  );
  if (children === undefined) return input;
  return (
    <label class={cls ? `check ${cls}` : "check"}>
      {input}
      <span>{children}</span>
    </label>
  );
}
