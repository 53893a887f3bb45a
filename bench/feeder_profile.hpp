/*
 * Holds one simulation profile as JSON text fixed at compile time, so a benchmark can pass it on
 * without reading a file or building the text at run time. There is no code here and nothing
 * parses the text: the compiler sees only characters, so a slip in the JSON still builds and shows
 * up only when something reads it.
 */
#pragma once
// The feeder template of the interface, as the interface sends it to `sim_start`.

#include <string_view>

namespace bench {

// The `json` delimiter is needed because the name value contains `Distribution)"`, and that `)"`
// would end a plain raw string early. The view points at a literal with static storage, so copies
// of it stay valid for the whole run. A point is told apart by group and index together, since
// indexes restart at 0 in each group: group 30 uses 0 to 9, group 1 uses 0 and 1, group 20 uses 0
// to 3. Where `min` and `max` are given, `base` lies within them, as 50.02 does in 49.9 to 50.1.
inline constexpr std::string_view kFeederProfile = R"json({
  "id": "feeder", "name": "Feeder-1 (13.8kV Distribution)",
  "description": "13.8kV distribution feeder with voltage, current, power, frequency",
  "points": [
    {"key":"v_ab","label":"Voltage_AB","group":30,"variation":4,"index":0,"base":13.82,"variance":0.05,"noise":0.02,"periodMs":20,"decimals":2,"unit":"kV"},
    {"key":"v_bc","label":"Voltage_BC","group":30,"variation":4,"index":1,"base":13.76,"variance":0.05,"noise":0.02,"periodMs":22,"decimals":2,"unit":"kV"},
    {"key":"v_ca","label":"Voltage_CA","group":30,"variation":4,"index":2,"base":13.89,"variance":0.04,"noise":0.02,"periodMs":21,"decimals":2,"unit":"kV"},
    {"key":"i_a","label":"Current_A","group":30,"variation":4,"index":3,"base":142.3,"variance":3.5,"noise":1.2,"periodMs":18,"min":100,"max":200,"decimals":1,"unit":"A"},
    {"key":"i_b","label":"Current_B","group":30,"variation":4,"index":4,"base":138.7,"variance":3.2,"noise":1,"periodMs":19,"min":100,"max":200,"decimals":1,"unit":"A"},
    {"key":"i_c","label":"Current_C","group":30,"variation":4,"index":5,"base":145.1,"variance":3.8,"noise":1.3,"periodMs":18,"min":100,"max":200,"decimals":1,"unit":"A"},
    {"key":"freq","label":"Frequency","group":30,"variation":4,"index":6,"base":50.02,"variance":0.01,"noise":0.005,"periodMs":10,"min":49.9,"max":50.1,"decimals":2,"unit":"Hz"},
    {"key":"mw","label":"MW","group":30,"variation":4,"index":7,"base":3.42,"variance":0.12,"noise":0.03,"periodMs":25,"min":2.5,"max":4.5,"decimals":2,"unit":"MW"},
    {"key":"mvar","label":"MVAR","group":30,"variation":4,"index":8,"base":0.85,"variance":0.08,"noise":0.02,"periodMs":22,"min":0,"max":1.5,"decimals":2,"unit":"MVAR"},
    {"key":"pf","label":"PowerFactor","group":30,"variation":4,"index":9,"base":0.97,"variance":0.01,"noise":0.003,"periodMs":20,"min":0.9,"max":1,"decimals":3},
    {"key":"breaker","label":"Breaker_52_1","group":1,"variation":2,"index":0,"base":1,"variance":0,"noise":0,"periodMs":100,"isBool":true},
    {"key":"recloser","label":"Recloser","group":1,"variation":2,"index":1,"base":1,"variance":0,"noise":0,"periodMs":100,"isBool":true},
    {"key":"energy_kwh","label":"Energy_kWh","group":20,"variation":1,"index":0,"base":0,"variance":5,"noise":0,"periodMs":1000,"min":0,"max":999999,"decimals":0,"unit":"kWh"},
    {"key":"energy_kvarh","label":"Energy_kvarh","group":20,"variation":1,"index":1,"base":0,"variance":3,"noise":0,"periodMs":1000,"min":0,"max":999999,"decimals":0,"unit":"kvarh"},
    {"key":"pulse_1","label":"PulseCounter_1","group":20,"variation":1,"index":2,"base":0,"variance":2,"noise":0,"periodMs":1500,"min":0,"max":99999,"decimals":0},
    {"key":"pulse_2","label":"PulseCounter_2","group":20,"variation":1,"index":3,"base":0,"variance":2,"noise":0,"periodMs":1500,"min":0,"max":99999,"decimals":0}
  ]})json";

}  // namespace bench
