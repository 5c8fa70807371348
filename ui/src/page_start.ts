import { checkForUpdate, ensureNotificationPermission, logMessage, notify } from "./api";

// What the page does once when it starts; three things that wait for none
// of each other. Returns the function that stops the error reporting.
export function startPage(setPendingUpdate: (version: string) => void): () => void {
  // Asked early so that the first sample notification is not held up.
  ensureNotificationPermission().catch(() => {});

  // A failed check or a null reply shows and logs nothing.
  checkForUpdate().then(
    (version) => {
      if (typeof version !== "string" || version === "") return;
      setPendingUpdate(version);
      ensureNotificationPermission()
        .then(() => notify("Nimbrel", `Update ${version} available — open Settings to install.`))
        .catch(() => {});
    },
    () => {},
  );

  // Errors that escape the page's script go to the program's log, where a
  // support request can find them.
  const onError = (event: ErrorEvent) => {
    logMessage("error", `${event.message} (${event.filename}:${event.lineno})`).catch(() => {});
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    logMessage("error", `unhandled rejection: ${reasonText(event.reason)}`).catch(() => {});
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}
