// Declarations for the desktop host's page bridge, `window.__DORVAN_INTERNALS__`.
// See page-api.md for what each command does and who may call it.

export {};

/** Result of `get_mouse_delta`: the mouse movement the system reports. */
export interface MouseDelta {
  dx: number;
  dy: number;
}

/** The application's own commands: arguments and result of each. */
export interface DorvanCommands {
  lock_cursor: { args: Record<string, unknown> | undefined; result: null };
  unlock_cursor: { args: Record<string, unknown> | undefined; result: null };
  get_mouse_delta: { args: Record<string, unknown> | undefined; result: MouseDelta };
  /** Loader page only. `payload` is the text of one JSON object, at most 8,388,608 UTF-8 bytes. */
  save_web_storage_migration: { args: { payload: string }; result: null };
  /** The stored JSON text, or null when nothing is stored. */
  load_web_storage_migration: { args: Record<string, unknown> | undefined; result: string | null };
  clear_web_storage_migration: { args: Record<string, unknown> | undefined; result: null };
}

export type DorvanCommand = keyof DorvanCommands;

/** Service commands of the opener, process control, deep links and web authentication. */
export interface DorvanServiceCommands {
  /** Opens a mailto:, tel:, http: or https: address with the default program. */
  "plugin:opener|open_url": { args: { url: string; with?: string }; result: null };
  "plugin:opener|open_path": { args: { path: string; with?: string }; result: null };
  /** Shows the files in the file manager; every path must exist. */
  "plugin:opener|reveal_item_in_dir": { args: { paths: string[] }; result: null };
  /** Quits with this exit status, 0 to 255 (other codes are refused). */
  "plugin:process|exit": { args: { code: number }; result: null };
  "plugin:process|restart": { args?: Record<string, never>; result: null };
  /** The URLs of the last link delivery, or null before the first. */
  "plugin:deep-link|get_current": { args?: Record<string, never>; result: string[] | null };
  "plugin:deep-link|is_registered": { args: { protocol: string }; result: never };
  "plugin:deep-link|register": { args: { protocol: string }; result: never };
  "plugin:deep-link|unregister": { args: { protocol: string }; result: never };
  /** Always rejects on this platform, after checking the request. */
  "plugin:web-auth|authenticate": { args: { payload: WebAuthRequest }; result: never };
}

export type DorvanServiceCommand = keyof DorvanServiceCommands;

export interface WebAuthRequest {
  url: string;
  callbackScheme: string;
}

/** Payload of the event "deep-link://new-url": the delivered URLs, in order. */
export type DeepLinkUrls = string[];

/** A breadcrumb of the error-reporting protocol. */
export interface ReportingBreadcrumb {
  type?: string;
  category?: string;
  level?: "fatal" | "error" | "warning" | "log" | "info" | "debug";
  message?: string;
  data?: Record<string, unknown>;
  /** Seconds since the epoch, or RFC 3339 text; the host adds one when missing. */
  timestamp?: number | string;
}

/** The `sentry` service: the page's own error reports, sent by the host's client. */
export interface SentryCommands {
  /** Adds the breadcrumb (at most 64 KiB as JSON) to the host's scope; it goes out with the next event. */
  "plugin:sentry|breadcrumb": { args: { breadcrumb: ReportingBreadcrumb }; result: null };
  /**
   * One envelope of at most 20 MiB, as text or as its bytes (an array of
   * numbers 0 to 255). An event goes out with the host's release, environment
   * and scope; any other envelope is forwarded unchanged. Answers null also
   * when reporting is off or the host's queue is full (the envelope is then
   * dropped and counted).
   */
  "plugin:sentry|envelope": { args: { envelope: string | number[] }; result: null };
}

export type SentryCommand = keyof SentryCommands;

/** A service command key, e.g. "plugin:window|inner_size". */
export type PluginCommand = `plugin:${string}|${string}`;

/** JSON arguments, or raw bytes for commands that take bytes. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

/** What an event handler receives. */
export interface DorvanEvent<T = unknown> {
  event: string;
  /** The subscription's id, as `unlisten` takes it. */
  id: number;
  payload: T;
}

/** A point in the webview's CSS pixels, from its top left. */
export interface DropPosition {
  x: number;
  y: number;
}

/**
 * Events the host sends while files are dragged over the window and dropped
 * on it. The window never navigates to a dropped file.
 */
export interface FileDropEvents {
  /** `paths` may be empty while the drag source has not sent its files yet. */
  "file-drop://enter": { paths: string[]; position: DropPosition };
  "file-drop://over": { position: DropPosition };
  /** Absolute paths of the dropped local files. */
  "file-drop://drop": { paths: string[]; position: DropPosition };
  "file-drop://leave": Record<string, never>;
}

/** A webview label, or an object naming one. */
export type EmitTarget = string | { kind: string; label?: string };

/**
 * A message sink to pass as a command argument. Messages reach `onmessage` in
 * the order the host posted them. Sent as "__CHANNEL__:<id>".
 */
export interface Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

export interface ChannelConstructor {
  new <T = unknown>(onmessage?: (message: T) => void): Channel<T>;
}

export interface DorvanInternals {
  /**
   * Calls a native command. Resolves with its result (an ArrayBuffer for
   * commands that answer with bytes); rejects with the failure message, a
   * plain string.
   */
  invoke<C extends DorvanCommand>(command: C, args?: DorvanCommands[C]["args"]): Promise<DorvanCommands[C]["result"]>;
  invoke<C extends DorvanServiceCommand>(
    command: C,
    args: DorvanServiceCommands[C]["args"],
  ): Promise<DorvanServiceCommands[C]["result"]>;

  invoke<C extends SentryCommand>(command: C, args: SentryCommands[C]["args"]): Promise<SentryCommands[C]["result"]>;
  invoke<T = unknown>(command: PluginCommand, args?: InvokeArgs): Promise<T>;

  /** Subscribes to an event; resolves with a function that ends the subscription. */
  listen<E extends keyof FileDropEvents>(
    event: E,
    handler: (event: DorvanEvent<FileDropEvents[E]>) => void,
    options?: { target?: EmitTarget },
  ): Promise<() => Promise<void>>;
  listen<T = unknown>(
    event: string,
    handler: (event: DorvanEvent<T>) => void,
    options?: { target?: EmitTarget },
  ): Promise<() => Promise<void>>;
  unlisten(event: string, id: number): Promise<void>;
  /** To every listener of every webview. */
  emit(event: string, payload?: unknown): Promise<null>;
  /** To the listeners of one webview. */
  emitTo(target: EmitTarget, event: string, payload?: unknown): Promise<null>;

  Channel: ChannelConstructor;
}

/** Result of `plugin:updater|check` when an update is offered. */
export interface UpdateMetadata {
  /** The update handle, for `download`, `install` and `download_and_install`. */
  rid: number;
  currentVersion: string;
  version: string;
  /** RFC 3339, or null when the release has no date. */
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

/** Arguments of `plugin:updater|check`. */
export interface UpdateCheckArgs {
  headers?: Array<[string, string]>;
  /** Milliseconds for the whole request. */
  timeout?: number;
  proxy?: string;
  target?: string;
  allowDowngrades?: boolean;
}

/** Arguments of `plugin:updater|download` and `plugin:updater|download_and_install`. */
export interface UpdateDownloadArgs {
  rid: number;
  onEvent: Channel<DownloadEvent>;
  headers?: Array<[string, string]>;
  timeout?: number;
}

/** Progress of a download, in order: Started, Progress per chunk, Finished. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The updater's commands: arguments and result of each. */
export interface UpdaterCommands {
  "plugin:updater|check": { args: UpdateCheckArgs | undefined; result: UpdateMetadata | null };
  /** Resolves with a bytes handle holding the verified archive. */
  "plugin:updater|download": { args: UpdateDownloadArgs; result: number };
  "plugin:updater|install": { args: { updateRid: number; bytesRid: number }; result: null };
  "plugin:updater|download_and_install": { args: UpdateDownloadArgs; result: null };
}

export interface DorvanInternals {
  invoke<C extends keyof UpdaterCommands>(
    command: C,
    args?: UpdaterCommands[C]["args"],
  ): Promise<UpdaterCommands[C]["result"]>;
}

declare global {
  interface Window {
    /** Present only inside the desktop host. */
    readonly __DORVAN_INTERNALS__?: DorvanInternals;
  }
}
