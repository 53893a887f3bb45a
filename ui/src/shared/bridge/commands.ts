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

/** How `time_sync` sets the clock: `lan` records the time and then writes it, `non_lan` measures the delay first. */
export type TimeProcedure = 'lan' | 'non_lan';

/** A restart's answer where the profile reads it: how long the outstation takes before its next request. */
export interface RestartDelay {
  delay_ms: number;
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
  /** How far an analog input or a counter must move from its last reported value to make an event; 0 when absent. */
  analog_deadband?: number;
  counter_deadband?: number;
  /** Seconds a master may stay silent before it is asked for its link status or let go; 300 when absent, 0 never. */
  idle_timeout_s?: number;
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

/** A line of a station outstation's log, with the outstation's name (the event "station-log"). */
export interface StationLogEntry extends OutstationLogEntry {
  name: string;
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

/** One frame the master or the outstation sent or received, as a list shows it; `trace_frame` decodes it whole. */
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
}

/** One kept frame decoded whole: its layers as a tree. */
export interface TraceFrameDetail {
  id: number;
  summary: string;
  error: string | null;
  fields: TraceField[];
}

/** The kept frames after the one a page asked from, oldest first. */
export interface TraceFramesTaken {
  frames: TraceFrame[];
  /** Frames after the page's last that the back end no longer kept when it asked. */
  missed: number;
  /** More kept frames follow these. */
  more: boolean;
  /** The id of the newest frame recorded. */
  newest: number;
}

/** The back end recorded frames up to `newest`; a page takes them with `trace_frames`. */
export interface FrameTraceNotice {
  newest: number;
}

/** The kept frames as a capture file. */
export interface TraceExport {
  fileName: string;
  frames: number;
  /** The pcapng file, base64. */
  base64: string;
}

/** What the back end runs, each part with what it was started with (`status`). */
export interface BackendStatus {
  master: { connected: boolean; config: Dnp3Config | null };
  outstation: { running: boolean; config: OutstationConfig | null };
  /** `template` stays after a pause; `interval_ms` is there while it runs. */
  simulation: { running: boolean; template: SimDnp3Profile | null; interval_ms: number | null };
  trace: { enabled: boolean };
}

/** One outstation of a loaded station file (`station_load`). */
export interface StationEntry {
  name: string;
  profile: WireProfile;
  bind_addr: string;
  port: number;
  outstation_address: number;
  /** The template's `id`, and its tick, when the outstation has one. */
  template: string | null;
  tick_ms: number | null;
}

/** What one outstation of a running station is doing. */
export interface StationOutstationStatus {
  name: string;
  profile: WireProfile;
  /** The bound address and port (the chosen one for port 0). */
  address: string;
  port: number;
  outstation_address: number;
  listening: boolean;
  connected: boolean;
  /** Where the master being served connected from ("127.0.0.1:51234"); null while none is. */
  master_peer: string | null;
  connections: number;
  requests: number;
  events_buffered: number;
  events_dropped: number;
  simulation_running: boolean;
}

export interface StationStatus {
  loaded: StationEntry[];
  running: boolean;
  outstations: StationOutstationStatus[];
}

type NoArgs = Record<never, never>;
/** The single outstation, or with a `name` that outstation of the running station. */
type StationPick = { name?: string };

/** Command name → argument object and result. */
export interface CommandMap {
  connect: { args: { config: Dnp3Config }; result: null };
  disconnect: { args: NoArgs; result: null };
  read_tags: { args: { tags: Dnp3Point[] }; result: Dnp3Value[] };
  read_all: { args: NoArgs; result: DevicePoint[] };
  /**
   * `every_event`: every event the answer carried, not one value per tag: each tag's in order, then
   * those of points no tag names, under a tag of the point's own group, variation and index with
   * an empty name.
   */
  event_scan: { args: { class: number; tags: Dnp3Point[]; every_event?: boolean }; result: Dnp3Value[] };
  /** `select`: select before operate; `control`: the binary control, else the value chooses. */
  /** `on_time_ms`, `off_time_ms`: a pulse's times (pulse_on, pulse_off, trip and close only). */
  write_tag: { args: { tag: Dnp3Point; value: Dnp3Value; select?: boolean; control?: BinaryControl; on_time_ms?: number; off_time_ms?: number }; result: null };
  /** `variation` of group 41: 1 32-bit integer, 2 16-bit integer, 3 32-bit float (default), 4 64-bit float. */
  write_analog: { args: { index: number; value: number; variation?: 1 | 2 | 3 | 4; select?: boolean }; result: null };
  /** `procedure`: the profile's usual one when absent (`non_lan` in `ieee1815`); the dialect takes none. */
  time_sync: { args: { procedure?: TimeProcedure }; result: null };
  freeze_counters: { args: NoArgs; result: null };
  /** `null` in the dialect, and where the answer reports no delay. */
  cold_restart: { args: NoArgs; result: RestartDelay | null };
  warm_restart: { args: NoArgs; result: RestartDelay | null };
  outstation_start: { args: { config: OutstationConfig }; result: null };
  outstation_stop: { args: NoArgs; result: null };
  /** Analog values, binary values, counter values; with a `name`, of that outstation of the running station. */
  outstation_read_points: { args: StationPick; result: [Array<number | null>, boolean[], Array<number | null>] };
  outstation_read_events: { args: StationPick; result: OutstationEvent[] };
  outstation_write_analog: { args: { index: number; value: number } & StationPick; result: null };
  outstation_write_binary: { args: { index: number; value: boolean } & StationPick; result: null };
  sim_load_profile: { args: { profile: SimDnp3Profile }; result: null };
  sim_start: { args: { profile: SimDnp3Profile; intervalMs: number }; result: null };
  sim_stop: { args: NoArgs; result: null };
  sim_read_values: { args: NoArgs; result: Array<number | null> };
  // A station of outstations from a station file on the back end's machine.
  station_load: { args: { path: string }; result: StationEntry[] };
  station_start: { args: NoArgs; result: StationOutstationStatus[] };
  /** One outstation by `name`, or the whole station without it. */
  station_stop: { args: { name?: string }; result: null };
  station_status: { args: NoArgs; result: StationStatus };
  // The update and process components. No offer (`null`) where the back end offers no update.
  update_check: { args: NoArgs; result: UpdateOffer | null };
  update_install: { args: NoArgs; result: null };
  app_restart: { args: NoArgs; result: null };
  update_source: { args: NoArgs; result: UpdateSource };
  // The frame trace and the master's plain-language diagnosis of its last failed exchange.
  trace_set_enabled: { args: { enabled: boolean }; result: { enabled: boolean } };
  trace_clear: { args: NoArgs; result: null };
  trace_frames: { args: { after: number; max: number }; result: TraceFramesTaken };
  trace_frame: { args: { id: number }; result: TraceFrameDetail };
  trace_export: { args: NoArgs; result: TraceExport };
  master_diagnose: { args: NoArgs; result: { hint: string | null } };
  // What runs, for a page loaded after it started.
  status: { args: NoArgs; result: BackendStatus };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]['args'];
export type CommandResult<C extends CommandName> = CommandMap[C]['result'];

/** Event name → payload. */
export interface EventMap {
  'outstation-log': OutstationLogEntry;
  /** A line of a running station's outstation's log; the single outstation's lines stay "outstation-log". */
  'station-log': StationLogEntry;
  'update-progress': UpdateProgress;
  'frame-trace': FrameTraceNotice;
  /** The points of an unsolicited response the master received. */
  unsolicited: DevicePoint[];
  /** The events an integrity poll's answer carried (a standard poll reads the event classes too). */
  polled_events: DevicePoint[];
}

export type EventName = keyof EventMap;
