// The web view's facilities the interface uses, in one object so tests can stand in for them.
export const platform = {
  /** Writes text to the clipboard; rejects when the clipboard is unavailable or refuses. */
  writeClipboard(text: string): Promise<void> {
    if (!navigator.clipboard) return Promise.reject(new Error('Clipboard unavailable'));
    return navigator.clipboard.writeText(text);
  },

  /** Hands `data` (text or octets) to the web view as a file download named `fileName`. */
  download(fileName: string, data: string | Uint8Array<ArrayBuffer>, type: string): void {
    const url = URL.createObjectURL(new Blob([data], { type }));
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    link.style.display = 'none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    // The download has taken its copy once the click has been handled.
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  },

  storage(): Storage | null {
    try {
      return window.localStorage;
    } catch {
      return null;
    }
  },
};

/** A persisted list: a missing key, text that is not JSON or a value that is not an array reads as empty. */
export function readStoredList(key: string): unknown[] {
  try {
    const text = platform.storage()?.getItem(key);
    if (text === null || text === undefined) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}
