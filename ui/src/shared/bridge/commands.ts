// The records that cross the command bridge, in their JSON form, and the command table: each
// command's argument object and its result. Keys are spelt exactly as the back end reads them.

/** `tavrin`: the system's own dialect; `ieee1815`: standard DNP3. */
export type WireProfile = 'tavrin' | 'ieee1815';

export interface Dnp3Config {
  id: string;
  host: string;
  port?: number;
  master_address?: number;
  outstation_address?: number;
  poll_interval_ms?: number;
  /** The wire profile the connection speaks; the system's own dialect when absent. */
  profile?: WireProfile;
}

export interface Dnp3Point {
  name: string;
  group: number;
  variation: number;
  index: number;
  scale?: number;
}

export interface Dnp3Value {
  point: Dnp3Point;
  /** `null` where the read found no value for the tag. */
  value: number | null;
  /** The point's flag octet, where the profile reports it and the object has one. */
  flags?: number;
  /** The point's own time (ms since the Unix epoch), where the profile reports it and the object has one. */
  time?: number;
}

export type BinaryControl = 'pulse_on' | 'pulse_off' | 'latch_on' | 'latch_off' | 'trip' | 'close';

export type PointTypeName =
  | 'binary_input'
  | 'double_bit_input'
  | 'binary_output'
  | 'counter'
  | 'frozen_counter'
  | 'analog_input'
  | 'analog_output';

/** One point as the device reported it (`read_all`, the `unsolicited` event). */
export interface DevicePoint {
  type: PointTypeName;
  index: number;
  group: number;
  variation: number;
  value: number | null;
  flags: number | null;
  time: number | null;
}

export interface OutstationConfig {
  port?: number;
  bind_addr?: string;
  master_address?: number;
  outstation_address?: number;
  analog_count?: number;
  binary_count?: number;
  counter_count?: number;
  /** The wire profile the server speaks; the system's own dialect when absent. */
  profile?: WireProfile;
}

export interface OutstationEvent {
  class: number;
  group: number;
  index: number;
  value: number | null;
  timestamp: number;
  sequence: number;
}

export interface OutstationLogEntry {
  timestamp: number;
  function_code: number;
  message: string;
}

export interface SimDnp3PointDef {
  key: string;
  label: string;
  group: number;
  variation: number;
  index: number;
  base: number;
  variance: number;
  noise: number;
  periodMs: number;
  min?: number;
  max?: number;
  decimals?: number;
  unit?: string;
  isBool?: boolean;
}

export interface SimDnp3Profile {
  id: string;
  name: string;
  description: string;
  points: SimDnp3PointDef[];
}

/** A newer version the update server offers. */
export interface UpdateOffer {
  version: string;
  notes: string;
  pub_date: string;
}

/** Who brings new versions: the program itself, the package manager (a packaged copy), or nobody (`--serve`). */
export type UpdateSource = 'self' | 'package_manager' | 'none';

/** The download's progress while an update installs. */
export type UpdateProgress =
  | { event: 'Started'; content_length: number | null }
  | { event: 'Progress'; chunk_length: number }
  | { event: 'Finished' };

/** One field of a traced frame's decoded tree. */
export interface TraceField {
  name: string;
  /** Display text; empty for group nodes. */
  value: string;
  /** [start, length] pairs of this frame's octets that carry the field; empty when they lie in earlier frames. */
  ranges: Array<[number, number]>;
  /** Check blocks: whether the check octets matched; null for other fields. */
  ok: boolean | null;
  children: TraceField[];
}

/** One frame the master or the outstation sent or received, with its decoded layers. */
export interface TraceFrame {
  /** Increasing and unique for the run. */
  id: number;
  /** Wall clock, microseconds since the Unix epoch. */
  timeUs: number;
  end: 'master' | 'outstation';
  dir: 'tx' | 'rx';
  /** The connection's remote address as text. */
  peer: string;
  /** The raw octets, lower-case hex without separators. */
  octets: string;
  summary: string;
  /** The codec's own text when the frame did not decode. */
  error: string | null;
  fields: TraceField[];
}

/** One batch of traced frames, oldest first. */
export interface FrameTraceBatch {
  frames: TraceFrame[];
  /** Frames dropped since the trace was enabled or cleared, because a batch overflowed. */
  dropped: number;
}

/** The kept frames as a capture file. */
export interface TraceExport {
  fileName: string;
  frames: number;
  /** The pcapng file, base64. */
  base64: string;
}

type NoArgs = Record<never, never>;

/** Command name → argument object and result. */
export interface CommandMap {
  connect: { args: { config: Dnp3Config }; result: null };
  disconnect: { args: NoArgs; result: null };
  read_tags: { args: { tags: Dnp3Point[] }; result: Dnp3Value[] };
  read_all: { args: NoArgs; result: DevicePoint[] };
  event_scan: { args: { class: number; tags: Dnp3Point[] }; result: Dnp3Value[] };
  /** `select`: select before operate; `control`: the binary control, else the value chooses. */
  write_tag: { args: { tag: Dnp3Point; value: Dnp3Value; select?: boolean; control?: BinaryControl }; result: null };
  /** `variation` of group 41: 1 32-bit integer, 2 16-bit integer, 3 32-bit float (default), 4 64-bit float. */
  write_analog: { args: { index: number; value: number; variation?: 1 | 2 | 3 | 4; select?: boolean }; result: null };
  time_sync: { args: NoArgs; result: null };
  freeze_counters: { args: NoArgs; result: null };
  cold_restart: { args: NoArgs; result: null };
  warm_restart: { args: NoArgs; result: null };
  outstation_start: { args: { config: OutstationConfig }; result: null };
  outstation_stop: { args: NoArgs; result: null };
  /** Analog values, binary values, counter values. */
  outstation_read_points: { args: NoArgs; result: [Array<number | null>, boolean[], Array<number | null>] };
  outstation_read_events: { args: NoArgs; result: OutstationEvent[] };
  outstation_write_analog: { args: { index: number; value: number }; result: null };
  outstation_write_binary: { args: { index: number; value: boolean }; result: null };
  sim_load_profile: { args: { profile: SimDnp3Profile }; result: null };
  sim_start: { args: { profile: SimDnp3Profile; intervalMs: number }; result: null };
  sim_stop: { args: NoArgs; result: null };
  sim_read_values: { args: NoArgs; result: Array<number | null> };
  // The update and process components. No offer (`null`) where the back end offers no update.
  update_check: { args: NoArgs; result: UpdateOffer | null };
  update_install: { args: NoArgs; result: null };
  app_restart: { args: NoArgs; result: null };
  update_source: { args: NoArgs; result: UpdateSource };
  // The frame trace and the master's plain-language diagnosis of its last failed exchange.
  trace_set_enabled: { args: { enabled: boolean }; result: { enabled: boolean } };
  trace_clear: { args: NoArgs; result: null };
  trace_export: { args: NoArgs; result: TraceExport };
  master_diagnose: { args: NoArgs; result: { hint: string | null } };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]['args'];
export type CommandResult<C extends CommandName> = CommandMap[C]['result'];

/** Event name → payload. */
export interface EventMap {
  'outstation-log': OutstationLogEntry;
  'update-progress': UpdateProgress;
  'frame-trace': FrameTraceBatch;
}

export type EventName = keyof EventMap;
