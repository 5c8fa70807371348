import { useEffect, useRef, useState } from "preact/hooks";
import {
  appVersion,
  checkForUpdate,
  clearFiles,
  clearToken,
  confirmWarning,
  connectionStatus,
  ensureNotificationPermission,
  exportLogs,
  getSettings,
  installUpdate,
  pickFolder,
  pickSavePath,
  revealItem,
  setAutostart,
  setFolders,
  setHubUrl,
  setShowInDock,
  setToken,
  testNotification,
} from "../api";
import { secondStamp } from "../format/time";
import type { ConnectionStatus } from "../model";
import { Notice } from "../ui/badge";
import { Check } from "../ui/check";

const CONNECTION_LABELS: Record<string, { label: string; tone: "grey" | "green" | "red" | "blue" }> = {
  loading: { label: "Checking…", tone: "grey" },
  connected: { label: "Connected", tone: "green" },
  unauthorized: { label: "Token rejected", tone: "red" },
  forbidden: { label: "Access denied", tone: "grey" },
  offline: { label: "Can't reach hub", tone: "blue" },
  no_token: { label: "No token", tone: "grey" },
  no_url: { label: "No hub URL", tone: "grey" },
  error: { label: "Hub error", tone: "red" },
};

interface SettingsProps {
  pendingUpdate: string | null;
  setPendingUpdate: (version: string | null) => void;
}

// The Settings tab. Each control runs one operation on the program; the tab
// keeps nothing of its own beyond what it shows and reads everything afresh
// each time it is shown.
export function SettingsTab({ pendingUpdate, setPendingUpdate }: SettingsProps) {
  const [hubUrl, setHubUrlText] = useState("");
  const lastSavedUrl = useRef("");
  const [folders, setFolderList] = useState<string[]>([]);
  const foldersNow = useRef<string[]>([]);
  const [tokenSaved, setTokenSaved] = useState(false);
  const [token, setTokenText] = useState("");
  const [showInDock, setShowInDockBox] = useState(true);
  const [autostart, setAutostartBox] = useState(true);
  const [version, setVersion] = useState("");
  const [connection, setConnection] = useState<ConnectionStatus | null>(null);
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);

  const showFolders = (list: string[]) => {
    foldersNow.current = list;
    setFolderList(list);
  };
  // A failed status query leaves the line as it was.
  const refreshConnection = () => connectionStatus().then(setConnection, () => {});

  // Busy covers the operation from its first step to its end; a failing step
  // puts its text in the status line and ends the operation.
  const operate = async (steps: () => Promise<void>) => {
    setBusy(true);
    try {
      await steps();
    } catch (error) {
      setStatus(error instanceof Error ? error.message : String(error));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    getSettings()
      .then(
        (view) => {
          setHubUrlText(view.hub_url ?? "");
          lastSavedUrl.current = view.hub_url ?? "";
          showFolders(Array.isArray(view.folders) ? view.folders : []);
          setTokenSaved(view.has_token === true);
          setShowInDockBox(view.show_in_dock !== false);
          setAutostartBox(view.autostart !== false);
        },
        (error: Error) => setStatus(error.message),
      )
      .then(refreshConnection);
    appVersion().then(setVersion, () => {});
  }, []);

  const saveHubUrl = () => {
    const trimmed = hubUrl.trim();
    if (trimmed === lastSavedUrl.current) return;
    // Taken as saved before the call: after a failure the same text is not
    // sent again until it changes.
    lastSavedUrl.current = trimmed;
    void operate(async () => {
      await setHubUrl(trimmed);
      await refreshConnection();
    });
  };

  const verifyToken = () =>
    operate(async () => {
      setStatus("Verifying token…");
      await setToken(hubUrl, token);
      setTokenText("");
      setTokenSaved(true);
      lastSavedUrl.current = hubUrl.trim();
      setStatus("Token verified and saved.");
      await refreshConnection();
    });

  const forgetToken = () =>
    operate(async () => {
      await clearToken();
      setTokenSaved(false);
      setStatus("Token cleared.");
      await refreshConnection();
    });

  const addFolder = () =>
    operate(async () => {
      const path = await pickFolder();
      if (path === null || foldersNow.current.includes(path)) return;
      const list = [...foldersNow.current, path];
      showFolders(list);
      await setFolders(list);
    });

  const removeFolder = (path: string) =>
    operate(async () => {
      const list = foldersNow.current.filter((f) => f !== path);
      showFolders(list);
      await setFolders(list);
    });

  const changeAutostart = (on: boolean) => {
    setAutostartBox(on);
    void operate(async () => {
      await setAutostart(on);
    });
  };

  const changeShowInDock = (on: boolean) => {
    setShowInDockBox(on);
    void operate(async () => {
      await setShowInDock(on);
    });
  };

  const install = () =>
    operate(async () => {
      setStatus("Downloading update… the app will restart when it's done.");
      await installUpdate();
    });

  const checkUpdates = () =>
    operate(async () => {
      setStatus("Checking for updates…");
      const version = await checkForUpdate();
      const offered = typeof version === "string" && version !== "" ? version : null;
      setPendingUpdate(offered);
      setStatus(offered !== null ? `Update ${offered} available.` : "You're on the latest version.");
    });

  const saveLogs = () =>
    operate(async () => {
      const dest = await pickSavePath({
        title: "Save logs",
        defaultPath: `nimbrel-logs-${secondStamp(new Date())}.zip`,
        filters: [{ name: "Zip archive", extensions: ["zip"] }],
      });
      if (dest === null) {
        setStatus("Log export cancelled.");
        return;
      }
      setStatus("Collecting logs…");
      await exportLogs(dest);
      await revealItem(dest);
      setStatus("Logs saved — attach the .zip to your email.");
    });

  const sendTest = () =>
    operate(async () => {
      await ensureNotificationPermission();
      await testNotification();
      setStatus("Sent a test notification.");
    });

  const clearHistory = () =>
    operate(async () => {
      const yes = await confirmWarning(
        "Clear local data",
        "Remove the local file history? Monitored folders will be re-scanned.",
      );
      if (!yes) return;
      await clearFiles();
      setStatus("Local history cleared.");
    });

  const state = connection?.state ?? "loading";
  const shown = Object.hasOwn(CONNECTION_LABELS, state) ? CONNECTION_LABELS[state] : { label: state, tone: "grey" as const };
  const urlMissing = hubUrl.trim() === "";
  const access = connection?.access;

  return (
    <section class="settings-tab" aria-label="Settings">
      <div class="settings-scroll">
        <div class={`connection tone-${shown.tone}`}>
          <span class="dot" aria-hidden="true" />
          <span class="connection-label">{shown.label}</span>
          {connection?.detail ? <span class="connection-detail">{connection.detail}</span> : null}
        </div>

        {pendingUpdate ? (
          <Notice text={`Update ${pendingUpdate} available.`}>
            <button type="button" disabled={busy} onClick={install}>
              Install & restart
            </button>
          </Notice>
        ) : null}

        <div class="field">
          <label class="field-label" for="hub-url">
            Hub server URL{urlMissing ? <span class="amber"> · not set</span> : null}
          </label>
          <input
            id="hub-url"
            type="text"
            class={urlMissing ? "missing" : undefined}
            placeholder="enter your hub server address…"
            value={hubUrl}
            spellcheck={false}
            onInput={(e) => setHubUrlText(e.currentTarget.value)}
            onBlur={saveHubUrl}
            onKeyDown={(e) => {
              if (e.key === "Enter") e.currentTarget.blur();
            }}
          />
          {urlMissing ? <p class="hint">Required — Nimbrel can't upload until this is set.</p> : null}
        </div>

        <div class="field">
          <label class="field-label" for="token">
            Token {tokenSaved ? "· saved" : <span class="amber">· not set</span>}
            {access === "ro" ? " · Read-only" : access === "rw" ? " · Read-write" : null}
          </label>
          <div class="token-row">
            <input
              id="token"
              type="password"
              class={!tokenSaved && token === "" ? "missing" : undefined}
              placeholder="paste nimbrel token"
              autocomplete="off"
              value={token}
              onInput={(e) => setTokenText(e.currentTarget.value)}
            />
            <button type="button" disabled={busy || token === ""} onClick={verifyToken}>
              Verify & save
            </button>
            {tokenSaved ? (
              <button type="button" disabled={busy} onClick={forgetToken}>
                Clear
              </button>
            ) : null}
          </div>
          {access === "ro" ? <p class="hint">This token calculates results only — it never writes to the LIMS.</p> : null}
        </div>

        <div class="field">
          <h2 class="field-label">Monitored folders</h2>
          {folders.length === 0 ? (
            <p class="none">No folders yet.</p>
          ) : (
            <ul class="folders">
              {folders.map((path, i) => (
                <li key={`${i}:${path}`} class="folder">
                  <span class="folder-path" title={path}>
                    {path}
                  </span>
                  <button type="button" disabled={busy} aria-label={`Remove ${path}`} onClick={() => removeFolder(path)}>
                    Remove
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" class="add-folder" disabled={busy} onClick={addFolder}>
            Add folder…
          </button>
        </div>

        <div class="field">
          <Check checked={autostart} onToggle={changeAutostart}>
            Start at login
          </Check>
          <p class="hint">Launch Nimbrel automatically when you log in.</p>
        </div>

        <div class="field">
          <Check checked={showInDock} onToggle={changeShowInDock}>
            Show icon in the Dock
          </Check>
          <p class="hint">When off, Nimbrel stays in the menu-bar tray only.</p>
        </div>

        {status !== "" ? (
          <p class="status-line" role="status">
            {status}
          </p>
        ) : null}

        <footer class="footer">
          <span>Nimbrel {version}</span>
          <span class="sep" aria-hidden="true">·</span>
          <button type="button" class="link" disabled={busy} onClick={checkUpdates}>
            Check for updates
          </button>
          <span class="sep" aria-hidden="true">·</span>
          <button type="button" class="link" disabled={busy} onClick={saveLogs}>
            Export logs…
          </button>
          <span class="sep" aria-hidden="true">·</span>
          <button type="button" class="link" disabled={busy} onClick={sendTest}>
            Test notification
          </button>
          <span class="sep" aria-hidden="true">·</span>
          <button type="button" class="link" disabled={busy} onClick={clearHistory}>
            Clear local data…
          </button>
        </footer>
      </div>
    </section>
  );
}
