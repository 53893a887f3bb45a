import type { SimDnp3PointDef, SimDnp3Profile } from '../../shared/bridge';

type Limits = { min?: number; max?: number; decimals?: number; unit?: string; isBool?: boolean };

// One point per call, in the column order of the tables below; absent fields stay absent.
function point(
  key: string,
  label: string,
  group: number,
  variation: number,
  index: number,
  base: number,
  variance: number,
  noise: number,
  periodMs: number,
  limits: Limits = {},
): SimDnp3PointDef {
  return { key, label, group, variation, index, base, variance, noise, periodMs, ...limits };
}

export const feederTemplate: SimDnp3Profile = {
  id: 'feeder',
  name: 'Feeder-1 (13.8kV Distribution)',
  description: '13.8kV distribution feeder with voltage, current, power, frequency',
  points: [
    point('v_ab', 'Voltage_AB', 30, 4, 0, 13.82, 0.05, 0.02, 20, { decimals: 2, unit: 'kV' }),
    point('v_bc', 'Voltage_BC', 30, 4, 1, 13.76, 0.05, 0.02, 22, { decimals: 2, unit: 'kV' }),
    point('v_ca', 'Voltage_CA', 30, 4, 2, 13.89, 0.04, 0.02, 21, { decimals: 2, unit: 'kV' }),
    point('i_a', 'Current_A', 30, 4, 3, 142.3, 3.5, 1.2, 18, { min: 100, max: 200, decimals: 1, unit: 'A' }),
    point('i_b', 'Current_B', 30, 4, 4, 138.7, 3.2, 1, 19, { min: 100, max: 200, decimals: 1, unit: 'A' }),
    point('i_c', 'Current_C', 30, 4, 5, 145.1, 3.8, 1.3, 18, { min: 100, max: 200, decimals: 1, unit: 'A' }),
    point('freq', 'Frequency', 30, 4, 6, 50.02, 0.01, 0.005, 10, { min: 49.9, max: 50.1, decimals: 2, unit: 'Hz' }),
    point('mw', 'MW', 30, 4, 7, 3.42, 0.12, 0.03, 25, { min: 2.5, max: 4.5, decimals: 2, unit: 'MW' }),
    point('mvar', 'MVAR', 30, 4, 8, 0.85, 0.08, 0.02, 22, { min: 0, max: 1.5, decimals: 2, unit: 'MVAR' }),
    point('pf', 'PowerFactor', 30, 4, 9, 0.97, 0.01, 0.003, 20, { min: 0.9, max: 1, decimals: 3 }),
    point('breaker', 'Breaker_52_1', 1, 2, 0, 1, 0, 0, 100, { isBool: true }),
    point('recloser', 'Recloser', 1, 2, 1, 1, 0, 0, 100, { isBool: true }),
    point('energy_kwh', 'Energy_kWh', 20, 1, 0, 0, 5, 0, 1000, { min: 0, max: 999999, decimals: 0, unit: 'kWh' }),
    point('energy_kvarh', 'Energy_kvarh', 20, 1, 1, 0, 3, 0, 1000, { min: 0, max: 999999, decimals: 0, unit: 'kvarh' }),
    point('pulse_1', 'PulseCounter_1', 20, 1, 2, 0, 2, 0, 1500, { min: 0, max: 99999, decimals: 0 }),
    point('pulse_2', 'PulseCounter_2', 20, 1, 3, 0, 2, 0, 1500, { min: 0, max: 99999, decimals: 0 }),
  ],
};

export const transformerTemplate: SimDnp3Profile = {
  id: 'transformer',
  name: 'Transformer-1 (10MVA 69/13.8kV)',
  description: 'Power transformer with oil/winding temp, tap position, load',
  points: [
    point('oil_temp', 'OilTemp', 30, 4, 0, 62.3, 1.5, 0.3, 60, { min: 50, max: 85, decimals: 1, unit: '°C' }),
    point('winding_temp', 'WindingTemp', 30, 4, 1, 78.5, 2, 0.5, 45, { min: 60, max: 105, decimals: 1, unit: '°C' }),
    point('tap_pos', 'TapPosition', 30, 4, 2, 5, 0, 0, 100, { decimals: 0 }),
    point('load_i', 'LoadCurrent', 30, 4, 3, 425.7, 12, 3, 20, { min: 300, max: 550, decimals: 1, unit: 'A' }),
    point('load_mva', 'LoadMVA', 30, 4, 4, 10.2, 0.3, 0.1, 25, { min: 7, max: 12, decimals: 1, unit: 'MVA' }),
    point('v_hv', 'Voltage_HV', 30, 4, 5, 69, 0.2, 0.05, 20, { decimals: 1, unit: 'kV' }),
    point('v_lv', 'Voltage_LV', 30, 4, 6, 13.8, 0.05, 0.02, 20, { decimals: 2, unit: 'kV' }),
    point('fan1', 'FanGroup1', 1, 2, 0, 1, 0, 0, 100, { isBool: true }),
    point('fan2', 'FanGroup2', 1, 2, 1, 0, 0, 0, 100, { isBool: true }),
    point('alarm', 'Alarm', 1, 2, 2, 0, 0, 0, 100, { isBool: true }),
  ],
};

export const builtInTemplates: readonly SimDnp3Profile[] = [feederTemplate, transformerTemplate];
