import { act, fireEvent, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { masterBackEnd, renderApp, settle } from '../../test/renderApp';

beforeEach(() => {
  window.innerWidth = 1280;
});

const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const noAnswer = 'Timeout: DNP3 link reset timeout (5s)';
const addressHint = 'The outstation did not answer the link reset: check the outstation address (10) and the master address (1).';

describe('diagnosis after a failure', () => {
  it('follows a failed connect with the back end\'s hint, and a repeated hint is not logged again', async () => {
    let hint: string | null = addressHint;
    const { fake, messages, store } = renderApp(
      masterBackEnd({
        connect: () => {
          throw noAnswer;
        },
        master_diagnose: () => ({ hint }),
      }),
    );
    click('Connect');
    await settle();
    expect(messages()).toEqual(['info Connecting to 192.168.1.100:20000…', `error ${noAnswer}`, `info ${addressHint}`]);

    // A new connect clears the session's error, so the same failure is logged again; its hint is not.
    click('Connect');
    await settle();
    expect(messages().slice(3)).toEqual(['info Connecting to 192.168.1.100:20000…', `error ${noAnswer}`]);
    expect(fake.countOf('master_diagnose')).toBe(2);

    // No hint, or a back end without the command, leaves the error line alone.
    hint = null;
    act(() => store.clear());
    click('Connect');
    await settle();
    fake.handlers.master_diagnose = undefined;
    click('Connect');
    await settle();
    expect(messages()).toEqual([
      'info Connecting to 192.168.1.100:20000…',
      `error ${noAnswer}`,
      'info Connecting to 192.168.1.100:20000…',
      `error ${noAnswer}`,
    ]);

    // A new hint is logged again, even after others.
    hint = 'Another cause.';
    fake.handlers.master_diagnose = () => ({ hint });
    click('Connect');
    await settle();
    expect(messages().at(-1)).toBe('info Another cause.');
  });

  it.each([
    ['device command', 'Time Sync', 'time_sync', 'Time sync failed: Timeout: DNP3 response timeout (5s)'],
    ['class scan', 'Class 2', 'event_scan', 'Class 2 scan failed: Timeout: DNP3 response timeout (5s)'],
  ] as const)('follows a failed %s with the hint', async (_what, button, command, line) => {
    const { messages } = renderApp(
      masterBackEnd({
        [command]: () => {
          throw 'Timeout: DNP3 response timeout (5s)';
        },
        master_diagnose: () => ({ hint: 'The link is open but the outstation does not answer.' }),
      }),
    );
    click('Connect');
    await settle();
    click(button);
    await settle();
    expect(messages().slice(-2)).toEqual([`error ${line}`, 'info The link is open but the outstation does not answer.']);
  });

  it('asks nothing when a poll fails again with the same text, which is not logged again', async () => {
    const { fake } = renderApp(
      masterBackEnd({
        read_tags: () => {
          throw 'Read failed: Timeout';
        },
        master_diagnose: () => ({ hint: 'x' }),
      }),
    );
    click('Connect');
    await settle();
    expect(fake.countOf('master_diagnose')).toBe(1);
    click('Class 1');
    await settle();
    // The scan succeeded; its read failed with the same text as before.
    expect(fake.countOf('master_diagnose')).toBe(1);
  });
});
