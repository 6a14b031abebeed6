-- é note
  SELECT 'çã;';
	SELECT [a]];b] /* x /* y; */ */;
DO $f$ BEGIN; END $f$;
SELECT 1 # z;
;