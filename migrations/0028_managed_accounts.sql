-- Managed accounts: shared or kiosk accounts whose password only an administrator sets.

ALTER TABLE app_user ADD COLUMN managed INTEGER NOT NULL DEFAULT 0;
