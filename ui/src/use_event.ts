import { useEffect, useRef } from "preact/hooks";
import { listen, unlisten, type EventHandler } from "./api";

// Delivers an application event to `handler` while the calling component is
// mounted. The latest handler is always called, so callers may pass a fresh
// closure on every render without re-subscribing.
export function useEvent(event: string, handler: EventHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const forward: EventHandler = (payload) => latest.current(payload);
    // A refused subscription leaves the view without live updates; it still
    // works from its explicit refreshes, so there is nothing to show.
    listen(event, forward).catch(() => {});
    return () => {
      void unlisten(event, forward);
    };
  }, [event]);
}
