import type { RefObject } from "preact";
import { useEffect } from "preact/hooks";

// Closes an open popup on a mouse press anywhere outside `area` (the popup
// and the button that opens it) and on Escape from inside it. Escape also
// hands the focus back to the button, so keyboard users are not left on a
// control that just went away.
export function useDismiss(
  open: boolean,
  area: RefObject<HTMLElement>,
  button: RefObject<HTMLElement>,
  close: () => void,
): void {
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (area.current && !area.current.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || !area.current?.contains(event.target as Node)) return;
      event.preventDefault();
      close();
      button.current?.focus();
    };
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, close]);
}
