-- Intentionally empty: this version carried cluster detail tables that 0025 removed again.
SELECT 1;
