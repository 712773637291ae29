// The time-series charts of the host and dashboard pages, drawn with uPlot (vendor/uPlot.min.js,
// loaded just before). Empty for now: every framed page loads it.
