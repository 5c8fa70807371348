import { useEffect, useState } from "preact/hooks";
import { actionLine } from "./api";
import { startPage } from "./page_start";
import { SettingsTab } from "./views/settings_tab";
import { StatusTab } from "./views/status_tab";

type Tab = "status" | "settings";

// The window's page: the tab bar and the current tab. Switching tabs takes
// the shown view down and builds the other afresh; only the pending update
// outlives a switch.
export function App() {
  const [tab, setTab] = useState<Tab>("status");
  const [pendingUpdate, setPendingUpdate] = useState<string | null>(null);

  useEffect(() => startPage(setPendingUpdate), []);

  const show = (next: Tab) => {
    actionLine(`tab: ${next}`);
    setTab(next);
  };

  return (
    <main class="frame">
      <h1 class="visually-hidden">Nimbrel</h1>
      <nav class="tabs" aria-label="Views">
        {(["status", "settings"] as const).map((t) => (
          <button
            key={t}
            type="button"
            class={t === tab ? "tab current" : "tab"}
            aria-current={t === tab ? "page" : undefined}
            onClick={() => show(t)}
          >
            {t === "status" ? "Status" : "Settings"}
          </button>
        ))}
      </nav>
      <div class="view">
        {tab === "status" ? (
          <StatusTab onOpenSettings={() => setTab("settings")} />
        ) : (
          <SettingsTab pendingUpdate={pendingUpdate} setPendingUpdate={setPendingUpdate} />
        )}
      </div>
    </main>
  );
}
