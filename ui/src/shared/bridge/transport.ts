/*
 * How the interface reaches the back end. One of two transports is picked when the page starts;
 * both carry the same JSON messages, so the back end builds the same text for either.
 *
 * Messages
 *   page → back end, one per call:  {"id": <integer>, "cmd": "<command>", "args": {...}}
 *   back end → page, one per call:  {"id": <id>, "ok": true, "result": <JSON>}
 *                                   {"id": <id>, "ok": false, "error": "<text>"}
 *   back end → page, events:        {"event": "<name>", "payload": <JSON>}
 *   Answers may come in any order; ids are unique for the life of the page. A message the page
 *   cannot read is dropped; an answer whose id is unknown is ignored.
 *
 * In the window (WebKit)
 *   The page posts each call as a JSON *string* to the script-message handler named "tavrin":
 *     window.webkit.messageHandlers.tavrin.postMessage('{"id":1,"cmd":"sim_stop","args":{}}')
 *   The back end answers and emits events by running, on the page's main thread:
 *     window.__tavrinBridge.receive(<message>)
 *   where <message> is one of the back-end messages above, as a JSON object literal (or as a JSON
 *   string holding it). The page installs `window.__tavrinBridge` before its first call.
 *   The transport is chosen when `window.webkit.messageHandlers.tavrin` exists.
 *
 * In a browser (`--serve`)
 *   A WebSocket to `/bridge?token=<token>` on the page's own host; text frames carry the messages
 *   above. The token is the page address's `token` query parameter, which the page then keeps in
 *   its session storage (so a reload of the tab works; a new tab needs the printed address) and
 *   removes from the address bar and history. The server never takes the token from a cookie: the
 *   cookie it sets is HttpOnly and only lets the tab fetch the interface's files. Calls made while
 *   the socket opens wait for it. There is no reconnection: when the socket closes, every pending
 *   call and every later one fails with a text that says the connection to the back end is gone.
 */

import { BridgeChannel } from './channel';

export interface Transport {
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Subscribes to a back-end event; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

export const webkitHandlerName = 'tavrin';
export const tokenStorageKey = 'tavrin_token';
export const bridgeLostText = 'Connection to the back end closed';
export const bridgeUnreachableText = 'Cannot reach the back end';

interface WebKitMessageHandler {
  postMessage(message: string): void;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, WebKitMessageHandler | undefined> };
  __tavrinBridge?: { receive(message: unknown): void };
}

function bridgeWindow(): Window & BridgeWindow {
  return window as Window & BridgeWindow;
}

/** The WebKit window's message handler, when the page runs inside it. */
export function webkitHandler(): WebKitMessageHandler | undefined {
  return bridgeWindow().webkit?.messageHandlers?.[webkitHandlerName];
}

export function createWebKitTransport(handler: WebKitMessageHandler): Transport {
  const channel = new BridgeChannel((frame) => handler.postMessage(frame));
  bridgeWindow().__tavrinBridge = { receive: (message) => channel.receive(message) };
  return channel;
}

type TokenStore = Pick<Storage, 'getItem' | 'setItem'>;

/**
 * The token from the page's address (kept in `store` for a reload of the tab), else the one kept
 * there before; empty when there is none.
 */
export function findToken(search: string, store: TokenStore): string {
  const fromQuery = new URLSearchParams(search).get('token');
  if (fromQuery) {
    try {
      store.setItem(tokenStorageKey, fromQuery);
    } catch {
      // Storage refused (private mode, quota): this load still works, a reload needs the address.
    }
    return fromQuery;
  }
  try {
    return store.getItem(tokenStorageKey) ?? '';
  } catch {
    return '';
  }
}

/** The page's address without its `token` parameter, for the address bar and the history. */
export function addressWithoutToken(location: Pick<Location, 'pathname' | 'search' | 'hash'>): string {
  const params = new URLSearchParams(location.search);
  params.delete('token');
  const query = params.toString();
  return `${location.pathname}${query ? `?${query}` : ''}${location.hash}`;
}

export function bridgeUrl(location: Pick<Location, 'protocol' | 'host'>, token: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/bridge?token=${encodeURIComponent(token)}`;
}

type SocketFactory = (url: string) => WebSocket;

export function createWebSocketTransport(url: string, open: SocketFactory = (u) => new WebSocket(u)): Transport {
  const waiting: string[] = [];
  let socket: WebSocket | null = null;
  let opened = false;

  const channel = new BridgeChannel((frame) => {
    if (opened && socket) socket.send(frame);
    else waiting.push(frame);
  });

  try {
    socket = open(url);
  } catch (error) {
    channel.close(`${bridgeUnreachableText}: ${error instanceof Error ? error.message : String(error)}`);
    return channel;
  }

  socket.addEventListener('open', () => {
    opened = true;
    for (const frame of waiting.splice(0)) socket!.send(frame);
  });
  socket.addEventListener('message', (event: MessageEvent) => {
    if (typeof event.data === 'string') channel.receive(event.data);
  });
  socket.addEventListener('close', (event: CloseEvent) => {
    waiting.length = 0;
    const base = opened ? bridgeLostText : bridgeUnreachableText;
    channel.close(event.reason ? `${base}: ${event.reason}` : base);
  });
  return channel;
}

/** The transport for this page: the window's handler when present, else the WebSocket bridge. */
export function createDefaultTransport(): Transport {
  const handler = webkitHandler();
  if (handler) return createWebKitTransport(handler);
  const token = findToken(window.location.search, window.sessionStorage);
  if (new URLSearchParams(window.location.search).has('token')) {
    window.history.replaceState(window.history.state, '', addressWithoutToken(window.location));
  }
  return createWebSocketTransport(bridgeUrl(window.location, token));
}
