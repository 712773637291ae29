-- The shipped dashboard takes the product's current name; clones keep their lineage.

UPDATE dashboard SET derived_from_uid = 'quillfern-fleet-health'
WHERE derived_from_uid = 'ombra-fleet-health';

UPDATE dashboard
SET uid = 'quillfern-fleet-health',
    description = 'Shipped with Quillfern. Clone it with "Save as" to make it yours.'
WHERE uid = 'ombra-fleet-health';
