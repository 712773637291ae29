-- Panels move from the 24-column grid to the 12-column grid; dashboards become format version 2.

UPDATE panel SET grid_x = grid_x / 2, grid_w = MAX(1, (grid_w + 1) / 2);
UPDATE panel SET grid_x = MAX(0, 12 - grid_w) WHERE grid_x + grid_w > 12;
UPDATE dashboard SET format_version = 2 WHERE format_version < 2;
