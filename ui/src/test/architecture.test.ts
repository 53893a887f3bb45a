import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const src = resolve(import.meta.dirname, '..');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

function imports(file: string): string[] {
  return [...readFileSync(file, 'utf8').matchAll(/from '(\.[^']+)'/g)].map((m) => resolve(file, '..', m[1]));
}

const area = (path: string) => relative(src, path).split(sep).slice(0, 2);

describe('module boundaries', () => {
  it('a feature reaches another feature only through its index, and shared code reaches no feature', () => {
    const offences: string[] = [];
    for (const file of sourceFiles(src)) {
      const [top, feature] = area(file);
      for (const target of imports(file)) {
        const [targetTop, targetFeature] = area(target);
        if (targetTop !== 'features') continue;
        const intoInside = relative(join(src, 'features', targetFeature), target) !== '';
        if (top === 'shared' || (top === 'features' && feature !== targetFeature && intoInside)) {
          offences.push(`${relative(src, file)} -> ${relative(src, target)}`);
        }
      }
    }
    expect(offences).toEqual([]);
  });
});
