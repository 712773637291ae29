// The dashboard pages in the browser: their panels on the grid, each drawn through chart.js.
// Empty for now: every framed page loads it.
