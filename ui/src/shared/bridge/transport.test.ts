import { describe, expect, it, vi } from 'vitest';
import { BridgeChannel, CommandError } from './channel';
import {
  bridgeLostText,
  bridgeUnreachableText,
  bridgeUrl,
  createDefaultTransport,
  createWebSocketTransport,
  findToken,
  tokenStorageKey,
  addressWithoutToken,
} from './transport';
import { invoke, listen, setTransport } from '.';

function sentFrames(send: ReturnType<typeof vi.fn>) {
  return send.mock.calls.map(([frame]) => JSON.parse(frame as string));
}

describe('BridgeChannel', () => {
  it('numbers calls and settles answers that arrive out of order', async () => {
    const send = vi.fn();
    const channel = new BridgeChannel(send);
    const first = channel.invoke('sim_read_values', {});
    const second = channel.invoke('outstation_start', { config: { port: 20000 } });
    const third = channel.invoke('sim_stop', {});
    const [a, b, c] = sentFrames(send);
    expect(a).toEqual({ id: 1, cmd: 'sim_read_values', args: {} });
    expect(b).toEqual({ id: 2, cmd: 'outstation_start', args: { config: { port: 20000 } } });

    channel.receive({ id: c.id, ok: true, result: null });
    channel.receive(JSON.stringify({ id: b.id, ok: false, error: 'Address already in use (os error 98)' }));
    channel.receive({ id: a.id, ok: true, result: [1.5, 2] });

    await expect(third).resolves.toBeNull();
    await expect(second).rejects.toThrow(new CommandError('Address already in use (os error 98)'));
    await expect(first).resolves.toEqual([1.5, 2]);
    expect(channel.pendingCount).toBe(0);
  });

  it.each([
    ['not JSON', '{oops'],
    ['not an object', '42'],
    ['an unknown id', { id: 99, ok: true, result: 1 }],
    ['no id', { ok: true, result: 1 }],
  ])('ignores a message that is %s', async (_name, message) => {
    const channel = new BridgeChannel(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const call = channel.invoke('sim_stop', {});
    channel.receive(message);
    expect(channel.pendingCount).toBe(1);
    channel.receive({ id: 1, ok: true, result: null });
    await expect(call).resolves.toBeNull();
    warn.mockRestore();
  });

  it('delivers events to every subscriber until it unsubscribes, even when one throws', () => {
    const channel = new BridgeChannel(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const stop = channel.listen('outstation-log', (p) => seen.push(p));
    channel.listen('outstation-log', () => {
      throw new Error('boom');
    });
    channel.receive({ event: 'outstation-log', payload: { message: 'Master connected from 127.0.0.1:5000' } });
    stop();
    channel.receive({ event: 'outstation-log', payload: { message: 'Master disconnected' } });
    expect(seen).toEqual([{ message: 'Master connected from 127.0.0.1:5000' }]);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it('fails pending and later calls with the closing text', async () => {
    const channel = new BridgeChannel(() => {});
    const pending = channel.invoke('sim_read_values', {});
    channel.close('gone');
    await expect(pending).rejects.toThrow('gone');
    await expect(channel.invoke('sim_stop', {})).rejects.toThrow('gone');
  });

  it('fails a call whose frame cannot be sent, and forgets it', async () => {
    const channel = new BridgeChannel(() => {
      throw new Error('handler missing');
    });
    await expect(channel.invoke('sim_stop', {})).rejects.toThrow('Bridge send failed: handler missing');
    expect(channel.pendingCount).toBe(0);
  });
});

describe('token and address', () => {
  it.each([
    ['?token=abc', null, 'abc', 'abc'],
    ['?x=1&token=a%2Bb', 'kept', 'a+b', 'a+b'],
    ['', 'kept', 'kept', 'kept'],
    ['?x=1', null, '', null],
  ])('search %j with %j kept gives %j and keeps %j', (search, kept, token, after) => {
    const store = new Map<string, string>();
    if (kept !== null) store.set(tokenStorageKey, kept);
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    expect(findToken(search, storage)).toBe(token);
    expect(store.get(tokenStorageKey) ?? null).toBe(after);
  });

  it('still finds the token in the address when the storage refuses', () => {
    const refusing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(findToken('?token=abc', refusing)).toBe('abc');
    expect(findToken('', refusing)).toBe('');
  });

  it.each([
    [{ pathname: '/', search: '?token=abc', hash: '' }, '/'],
    [{ pathname: '/index.html', search: '?x=1&token=abc&y=2', hash: '#trace' }, '/index.html?x=1&y=2#trace'],
    [{ pathname: '/', search: '', hash: '' }, '/'],
  ])('removes the token from %j', (location, address) => {
    expect(addressWithoutToken(location)).toBe(address);
  });

  it('builds the bridge address on the page host', () => {
    expect(bridgeUrl({ protocol: 'http:', host: '127.0.0.1:8720' }, 'a+b/c')).toBe(
      'ws://127.0.0.1:8720/bridge?token=a%2Bb%2Fc',
    );
    expect(bridgeUrl({ protocol: 'https:', host: 'lab:443' }, 't')).toBe('wss://lab:443/bridge?token=t');
  });
});

class FakeSocket extends EventTarget {
  sent: string[] = [];
  send(frame: string) {
    this.sent.push(frame);
  }
  open() {
    this.dispatchEvent(new Event('open'));
  }
  message(data: unknown) {
    this.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(data) }));
  }
  close(reason = '') {
    this.dispatchEvent(new CloseEvent('close', { reason }));
  }
}

describe('WebSocket transport', () => {
  function connect() {
    const socket = new FakeSocket();
    const open = vi.fn(() => socket as unknown as WebSocket);
    const transport = createWebSocketTransport('ws://h/bridge?token=t', open);
    return { socket, transport, open };
  }

  it('holds calls until the socket opens, then answers them', async () => {
    const { socket, transport, open } = connect();
    expect(open).toHaveBeenCalledWith('ws://h/bridge?token=t');
    const call = transport.invoke('sim_read_values', {});
    expect(socket.sent).toEqual([]);
    socket.open();
    expect(JSON.parse(socket.sent[0])).toEqual({ id: 1, cmd: 'sim_read_values', args: {} });
    socket.message({ id: 1, ok: true, result: [3] });
    await expect(call).resolves.toEqual([3]);
  });

  it('passes events to listeners', () => {
    const { socket, transport } = connect();
    const handler = vi.fn();
    transport.listen('outstation-log', handler);
    socket.open();
    socket.message({ event: 'outstation-log', payload: { timestamp: 1, function_code: 0, message: 'Server stopped' } });
    expect(handler).toHaveBeenCalledWith({ timestamp: 1, function_code: 0, message: 'Server stopped' });
  });

  it('rejects every pending and later call when the socket closes, without reconnecting', async () => {
    const { socket, transport, open } = connect();
    socket.open();
    const a = transport.invoke('sim_read_values', {});
    const b = transport.invoke('outstation_read_events', {});
    socket.close('server shutting down');
    await expect(a).rejects.toThrow(`${bridgeLostText}: server shutting down`);
    await expect(b).rejects.toThrow(`${bridgeLostText}: server shutting down`);
    await expect(transport.invoke('sim_stop', {})).rejects.toThrow(bridgeLostText);
    expect(open).toHaveBeenCalledTimes(1);
  });

  it('rejects calls held for a socket that never opens', async () => {
    const { socket, transport } = connect();
    const call = transport.invoke('sim_stop', {});
    socket.close();
    await expect(call).rejects.toThrow(bridgeUnreachableText);
    expect(socket.sent).toEqual([]);
  });
});

describe('transport choice', () => {
  it('in a browser keeps the token in the tab, takes it out of the address and opens the bridge with it', () => {
    const opened: string[] = [];
    vi.stubGlobal(
      'WebSocket',
      class extends EventTarget {
        constructor(url: string) {
          super();
          opened.push(url);
        }
        send() {}
      },
    );
    try {
      window.sessionStorage.clear();
      window.history.replaceState(null, '', '/?token=abc#view');
      createDefaultTransport();
      expect(window.location.search).toBe('');
      expect(window.location.hash).toBe('#view');
      expect(window.sessionStorage.getItem(tokenStorageKey)).toBe('abc');
      // A reload of the tab: the address no longer has it, the tab's storage does.
      createDefaultTransport();
      expect(opened).toEqual([
        `ws://${window.location.host}/bridge?token=abc`,
        `ws://${window.location.host}/bridge?token=abc`,
      ]);
    } finally {
      vi.unstubAllGlobals();
      window.sessionStorage.clear();
    }
  });

  it('uses the window handler when the page runs in the window, answering through the global hook', async () => {
    const posted: string[] = [];
    const w = window as unknown as Record<string, unknown>;
    w.webkit = { messageHandlers: { tavrin: { postMessage: (m: string) => posted.push(m) } } };
    try {
      setTransport(createDefaultTransport());
      const call = invoke('outstation_read_events');
      const seen = vi.fn();
      listen('outstation-log', seen);
      expect(JSON.parse(posted[0])).toEqual({ id: 1, cmd: 'outstation_read_events', args: {} });
      const hook = w.__tavrinBridge as { receive(m: unknown): void };
      hook.receive({ id: 1, ok: true, result: [] });
      hook.receive('{"event":"outstation-log","payload":{"message":"m"}}');
      await expect(call).resolves.toEqual([]);
      expect(seen).toHaveBeenCalledWith({ message: 'm' });
    } finally {
      delete w.webkit;
      delete w.__tavrinBridge;
    }
  });
});
