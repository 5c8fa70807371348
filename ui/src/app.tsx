import { useEffect, useState } from "preact/hooks";
import { appVersion, FILES_CHANGED } from "./api";
import { useEvent } from "./use_event";

// The window's page. It shows the application's version from the shell and
// counts the "files-changed" events that reach it.
export function App() {
  const [version, setVersion] = useState("");
  const [changes, setChanges] = useState(0);

  useEffect(() => {
    // A failed version query leaves the version empty.
    appVersion().then(setVersion, () => {});
  }, []);

  useEvent(FILES_CHANGED, () => setChanges((n) => n + 1));

  return (
    <main class="frame">
      <h1 class="title">Nimbrel</h1>
      <p class="version">Nimbrel {version}</p>
      <p class="changes">
        Files changed: <span data-testid="changes">{changes}</span>
      </p>
    </main>
  );
}
