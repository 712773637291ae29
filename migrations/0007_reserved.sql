-- Intentionally empty: this version carried nothing that the schema still uses. It stays so that
-- every version from 1 up is recorded.
SELECT 1;
