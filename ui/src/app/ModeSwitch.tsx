export type Mode = 'master' | 'outstation';

export function ModeSwitch({
  mode,
  onChange,
  serverRunning,
}: {
  mode: Mode;
  onChange: (mode: Mode) => void;
  serverRunning: boolean;
}) {
  return (
    <div className="mode-switch" role="group" aria-label="Mode">
      <button type="button" aria-pressed={mode === 'master'} onClick={() => onChange('master')}>
        Master
      </button>
      <button type="button" aria-pressed={mode === 'outstation'} onClick={() => onChange('outstation')}>
        {serverRunning ? 'Outstation ●' : 'Outstation'}
      </button>
    </div>
  );
}
